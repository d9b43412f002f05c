// Which real-time events count against the daily real-time limits. Debug mode marks every
// event real-time, so while it is on nothing is counted.
#pragma once

class APMEvent;

// Counted against the daily real-time limit: any name but "_iap", "_f", "_dcu" and "_fx".
bool APMIsRealtimeCountedEvent(const APMEvent& event);
// Counted against the separate daily "_dcu" limit.
bool APMIsDCURealtimeCountedEvent(const APMEvent& event);
