// The native functions scripts reach: "require" with its module cache, and the values of the
// modules ("internal.platform", the settings store, the object provider, the logger with its
// log functions), with the logger that turns script log levels into monitor lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/script/APMPNativeFunctionValue.h"
#include "analytics/script/APMPRuntime.h"

// "require": hands out each module once per name and keeps it for as long as it lives.
class APMPRequire final : public APMPNativeFunctionValue {
 public:
  // The cache stops taking names the provider does not know once it holds this many entries,
  // and never takes such a name longer than this: a program cannot grow it without bound.
  static constexpr std::size_t kMaxCachedNames = 1024;
  static constexpr std::size_t kMaxCachedNameLength = 1024;

  explicit APMPRequire(std::shared_ptr<APMPDynamicProvider> provider);

  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
  void mark(APMPMarkStack& stack) override;
  void sweep() override;

 private:
  std::shared_ptr<APMPDynamicProvider> provider_;
  std::map<std::u16string, APMPValue, std::less<>> cache_;
  bool cacheMarked_ = false;
};

// "internal.platform": calling it yields undefined; its "getVersion" gives the runtime version.
class APMPRuntimePlatform final : public APMPNativeFunctionValue {
 public:
  APMPRuntimePlatform();
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
};

class APMPFunctionGetVersion final : public APMPNativeFunctionValue {
 public:
  APMPFunctionGetVersion();
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
};

// The lookup behind a settings store: a key's string, or none.
using APMPGetValueBlock = std::function<std::optional<std::string>(const std::string& key)>;

// A settings store as scripts see it: calling it yields undefined; its "getValue" reads.
class APMPScriptKeyValueStore final : public APMPNativeFunctionValue, public APMPKeyValueStore {
 public:
  APMPScriptKeyValueStore(std::u16string functionName, APMPGetValueBlock getValueBlock);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
};

// "getValue": key and default; the stored string, or the default as it was given.
class APMPKeyValueStoreGetValue final : public APMPNativeFunctionValue {
 public:
  explicit APMPKeyValueStoreGetValue(APMPGetValueBlock block);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;

 private:
  APMPGetValueBlock block_;
};

// Calling it yields the dictionary its block makes, as a script value of the caller's scope.
class APMPScriptObjectProvider final : public APMPNativeFunctionValue, public APMPObjectProvider {
 public:
  APMPScriptObjectProvider(std::u16string name, std::function<platform::Dictionary()> block);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;

 private:
  std::function<platform::Dictionary()> block_;
};

// Where the log functions send what a script logs.
class APMPLoggerDelegate {
 public:
  virtual ~APMPLoggerDelegate() = default;
  virtual void logWithLevel(std::int32_t level, const std::u16string& message,
                            const std::vector<std::u16string>& context, bool silent,
                            bool monitored) = 0;
};

// Script log lines as monitor lines with code 24005.
class APMPScriptPixieLogger final : public APMPixieLogger, public APMPLoggerDelegate {
 public:
  static constexpr std::int64_t kMessageCode = 24005;
  // The monitor level of a script level.
  static std::int64_t monitorLevel(std::int32_t level, bool silent, bool monitored);

  void logWithLevel(std::int32_t level, const std::u16string& message,
                    const std::vector<std::u16string>& context, bool silent,
                    bool monitored) override;
};

// "log": a message alone, or a level, a message and up to three context values.
class APMPFunctionLog final : public APMPNativeFunctionValue {
 public:
  // At most this many arguments after the message become context.
  static constexpr std::size_t kMaxContextCount = 3;

  APMPFunctionLog(std::shared_ptr<APMPLoggerDelegate> logger, bool silent, bool monitored);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;

 private:
  std::shared_ptr<APMPLoggerDelegate> logger_;
  bool silent_;
  bool monitored_;
};

// "silent": yields itself; its "log" logs silent and monitored.
class APMPFunctionLogSilent final : public APMPNativeFunctionValue {
 public:
  explicit APMPFunctionLogSilent(const std::shared_ptr<APMPLoggerDelegate>& logger);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
};

// "unmonitored": yields itself; its "log" logs neither silent nor monitored.
class APMPFunctionLogUnmonitored final : public APMPNativeFunctionValue {
 public:
  explicit APMPFunctionLogUnmonitored(const std::shared_ptr<APMPLoggerDelegate>& logger);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
};

// "internal.logger": yields undefined; "log" (monitored), "silent" and "unmonitored".
class APMPScriptMessageLogger final : public APMPNativeFunctionValue, public APMPMessageLogger {
 public:
  explicit APMPScriptMessageLogger(const std::shared_ptr<APMPLoggerDelegate>& logger);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;
};
