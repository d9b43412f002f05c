// The application's Info.plist as any bytes, read as the main bundle reads it, and the session
// settings it overrides read from it: a Boolean switch, a finite sampling rate and time-out, or
// no opinion; over built-in defaults the effective values are those, else the defaults.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "sessions/settings/LocalOverrideSettings.h"
#include "sessions/settings/SDKDefaultSettings.h"
#include "sessions/settings/SessionsSettings.h"

namespace {

// A bundle folder of the target's own, removed at exit.
std::filesystem::path makeBundleFolder() { return fuzz::temporaryFolder("vilmo-fuzz-info"); }

// The layer's three readers over one information dictionary, as the main bundle's would be read.
class InfoLayer : public SettingsProtocol {
 public:
  explicit InfoLayer(const platform::Dictionary& info) : info_(info) {}
  std::optional<bool> enabled() const override { return LocalOverrideSettings::enabledIn(info_); }
  std::optional<double> sampleRate() const override {
    return LocalOverrideSettings::sampleRateIn(info_);
  }
  std::optional<double> timeoutSeconds() const override {
    return LocalOverrideSettings::timeoutSecondsIn(info_);
  }
  void refresh(platform::Date) override {}

 private:
  const platform::Dictionary& info_;
};

// A layer with no opinion, standing for an empty settings cache.
class NoOpinion : public SettingsProtocol {
 public:
  std::optional<bool> enabled() const override { return std::nullopt; }
  std::optional<double> sampleRate() const override { return std::nullopt; }
  std::optional<double> timeoutSeconds() const override { return std::nullopt; }
  void refresh(platform::Date) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder = makeBundleFolder();
  {
    std::ofstream out(folder / "Info.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Read as the main bundle reads its folder; not made the main bundle, which every bundle
  // that ever was stays for the life of the process.
  const platform::Bundle bundle(folder);
  const platform::Dictionary& info = bundle.infoDictionary();

  const auto enabled = LocalOverrideSettings::enabledIn(info);
  const auto sampleRate = LocalOverrideSettings::sampleRateIn(info);
  const auto timeout = LocalOverrideSettings::timeoutSecondsIn(info);
  fuzz::fuzzCheck(enabled.has_value() == info[LocalOverrideSettings::kEnabledKey].isBool(),
                  "only a Boolean switches sessions");
  fuzz::fuzzCheck(!sampleRate || (std::isfinite(*sampleRate) &&
                                  info[LocalOverrideSettings::kSampleRateKey].isNumber()),
                  "a sampling rate is a finite number of the Info.plist");
  fuzz::fuzzCheck(
      !timeout || (std::isfinite(*timeout) && info[LocalOverrideSettings::kTimeoutKey].isNumber()),
      "a time-out is a finite number of the Info.plist");

  const SessionsSettings settings(std::make_shared<SDKDefaultSettings>(),
                                  std::make_shared<InfoLayer>(info), std::make_shared<NoOpinion>());
  fuzz::fuzzCheck(settings.enabled() == enabled.value_or(true), "the switch or on");
  fuzz::fuzzCheck(settings.sampleRate() == sampleRate.value_or(1.0), "the rate or 1");
  fuzz::fuzzCheck(settings.timeoutSeconds() == timeout.value_or(1800), "the time-out or 1800");
  return 0;
}
