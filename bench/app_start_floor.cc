// The least a Qt program does to put a window on the screen: the floor the application's
// start is measured against. The window has the application's smallest content size, so
// both draw about the same area. With "--text" the window also has a menu bar and a line of
// text, which is what loading and drawing a font adds to a start.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <cstring>

int main(int argc, char** argv) {
  const bool withText = argc > 1 && std::strcmp(argv[1], "--text") == 0;
  QApplication application(argc, argv);
  QMainWindow window;
  if (withText) {
    window.menuBar()->addMenu(QStringLiteral("File"));
    window.setCentralWidget(new QLabel(QStringLiteral("Drop files here")));
  }
  window.resize(585, 353);
  window.show();
  return application.exec();
}
