// The least a Qt program does to put a window on the screen: the floor the application's
// start is measured against. The window has the application's smallest content size, so
// both draw about the same area.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.resize(585, 353);
  window.show();
  return application.exec();
}
