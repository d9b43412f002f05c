// The program's start-up list: the class-load hooks of the libraries linked into the
// application, run as class loading would, each once per process.
#pragma once

// The application's own classes, which the window needs; the process entry runs them before
// anything else.
void runApplicationLoadHooks();

// The whole list: the application's classes (if not yet run), then the SDK libraries'. They
// register with the core and wire the event transport, so they run before the launch
// configures the core; later calls do nothing.
void runClassLoadHooks();
