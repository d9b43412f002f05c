// SystemLog: the sink of the SDK log: the system log, with standard error added on
// request, and a capture hook through which tests read what was written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SystemLog {
 public:
  // Levels as the system log numbers them.
  enum Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

  struct Entry {
    int level;
    std::string message;
  };
  using Sink = std::function<void(const Entry&)>;

  // Writes one line to the system log, and to standard error when asked; a writer that does
  // not say follows copyToStandardError.
  static void write(int level, std::string_view message,
                    std::optional<bool> alsoToStandardError = std::nullopt);

  // From now on, lines whose writer does not say are copied to standard error too. The SDK
  // log turns this on with its own copy, so that the platform's lines (a damaged store set
  // aside) go where the SDK's lines go. Such lines written before (the first few dozen) are
  // copied first, in their order: the settings are read before the SDK log is set up.
  static void copyToStandardError();

  // Installs a sink that receives every entry instead of the system log (standard error
  // is still written when asked). An empty sink restores the system log. Returns the
  // previous sink.
  static Sink setCaptureSink(Sink sink);
};

}  // namespace platform
