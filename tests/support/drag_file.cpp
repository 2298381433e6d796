// A file manager's file, as far as a drag goes: a small window at the given place on the X
// screen that starts a drag of one file as soon as the pointer presses on it. The test moves the
// pointer with xdotool, so the window under test gets a real XDND drop. It says "accepted" on
// its output once the window under the pointer takes the drag, for the test to let go only then,
// and "ended copied" or "ended ignored" when the drag is over, as the window took the drop or not.
// It stays until it is stopped, since the window asks it for the file only after the drop. With
// --announce-only the drag names a link among its formats but gives none when asked.
//   drag_file FILE X Y [--announce-only]
#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QUrl>
#include <cstdio>

namespace {

class LinkWithoutData : public QMimeData {
 public:
  QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }

 protected:
  QVariant retrieveData(const QString&, QMetaType) const override { return {}; }
};

class Source : public QLabel {
 public:
  Source(QString path, bool announceOnly) : QLabel("PDF"), path_(std::move(path)), announceOnly_(announceOnly) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    if (announceOnly_) {
      drag->setMimeData(new LinkWithoutData);
    } else {
      auto* data = new QMimeData;
      data->setUrls({QUrl::fromLocalFile(path_)});
      drag->setMimeData(data);
    }
    QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
      if (action == Qt::IgnoreAction) return;
      std::puts("accepted");
      std::fflush(stdout);
    });
    // Whether the window took the drop: a drop it let pass, or never got, ends "ended ignored".
    std::puts(drag->exec(Qt::CopyAction) == Qt::CopyAction ? "ended copied" : "ended ignored");
    std::fflush(stdout);
  }

 private:
  QString path_;
  bool announceOnly_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 4) return 2;
  Source source(QString::fromLocal8Bit(argv[1]), argc > 4 && QByteArray(argv[4]) == "--announce-only");
  source.setWindowTitle("orvel-drag-source");
  source.setAlignment(Qt::AlignCenter);
  source.resize(120, 120);
  source.move(std::atoi(argv[2]), std::atoi(argv[3]));
  source.show();
  return app.exec();
}
