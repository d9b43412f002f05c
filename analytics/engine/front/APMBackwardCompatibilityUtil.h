// APMBackwardCompatibilityUtil: turns off the legacy measurement class when an application
// still links it, so that the two never measure the same application.
#pragma once

class APMBackwardCompatibilityUtil {
 public:
  APMBackwardCompatibilityUtil() = delete;

  // True when the legacy class was present, answered its shared instance and was told to stop.
  static bool disableVEDOvuvudurivo();
};
