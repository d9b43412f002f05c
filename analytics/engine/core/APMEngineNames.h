// The origins, user-property names and event names that several parts of the analytics engine
// write, defined once so that no two of them can drift apart.
#pragma once

// Who logged an event or set a property.
inline constexpr const char* kAutoOrigin = "auto";     // the client itself
inline constexpr const char* kAppOrigin = "app";       // the application
inline constexpr const char* kStartOrigin = "fa";      // the start-up sequence
inline constexpr const char* kMobileAdsOrigin = "am";  // an ad library

// User properties the engine reads or writes itself.
inline constexpr const char* kUserIDProperty = "_id";
// Marks the first event after the advertising identifier was reset, for a known user.
inline constexpr const char* kLastAdvertisingIDResetProperty = "_lair";
inline constexpr const char* kNonPersonalizedAdsProperty = "_npa";

inline constexpr const char* kScreenViewEvent = "screen_view";
