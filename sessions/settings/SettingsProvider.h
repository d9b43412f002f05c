// SettingsProvider: the settings the session tracker acts on, each with a value whatever the
// layers underneath hold; and the refresh of their downloaded part.
#pragma once

#include "platform/date.h"

class SettingsProvider {
 public:
  virtual ~SettingsProvider() = default;
  // Read at each use, so a download or an Info.plist change shows at the next read.
  virtual bool enabled() const = 0;
  virtual double sampleRate() const = 0;
  virtual double timeoutSeconds() const = 0;
  // Starts a download of the remote settings when their cache is stale at `now`; returns
  // without waiting for it.
  virtual void refresh(platform::Date now) = 0;
};
