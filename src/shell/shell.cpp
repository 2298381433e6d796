#include "shell/shell.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <openssl/crypto.h>
#include <future>
#include <thread>

#include "logger/logger.h"
#include "shell/bridge.h"

namespace orvel::shell {
namespace {

constexpr char kScheme[] = "orvel";
const QUrl kPageUrl(QStringLiteral("orvel://app/"));

QString ValueText(const QVariant& value) {
  if (value.typeId() == QMetaType::QString) return value.toString();
  return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{value}).toJson(QJsonDocument::Compact))
      .chopped(1)
      .mid(1);
}

// The values as UTF-8 texts. They may hold a PIN: the UTF-8 buffer in between is wiped too.
window::EventValues ToEventValues(const QVariantList& values) {
  window::EventValues out;
  out.reserve(values.size());
  for (const auto& v : values) {
    QByteArray utf8 = ValueText(v).toUtf8();
    out.emplace_back(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
  }
  return out;
}

// Serves the embedded frontend/dist under orvel://app/.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QString path = job->requestUrl().path();
    if (path.isEmpty() || path == "/") path = "/index.html";
    if (path.contains("..")) {
      job->fail(QWebEngineUrlRequestJob::UrlInvalid);
      return;
    }
    auto* file = new QFile(":/dist" + path, job);
    if (!file->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    job->reply(MimeType(path), file);
  }

 private:
  static QByteArray MimeType(const QString& path) {
    if (path.endsWith(".html")) return "text/html";
    if (path.endsWith(".js")) return "text/javascript";
    if (path.endsWith(".css")) return "text/css";
    if (path.endsWith(".woff2")) return "font/woff2";
    if (path.endsWith(".svg")) return "image/svg+xml";
    return QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
  }
};

// Keeps the view on the embedded page: a link or script can not take it elsewhere.
class Page : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // Chromium settles some navigations itself (about:blank) without asking the embedder: the
    // view goes straight back to its own page.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
      if (url.scheme() != kScheme) setUrl(kPageUrl);
    });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return url.scheme() == kScheme; }
  // No pop-up windows: the page opens none, and nothing else may.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

class Window : public window::WindowContext {
 public:
  Window(QWebEngineView* view, Bridge* bridge) : view_(view), bridge_(bridge) {}

  void Emit(const std::string& name, const window::EventValues& values) override { bridge_->EmitToPage(name, values); }
  window::Cancel ListenOnce(const std::string& name, window::Listener listener) override {
    return bridge_->ListenOnce(name, std::move(listener));
  }

  Result<std::string> OpenFileDialog() override {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    // QFileDialog::open() keeps the page responsive, unlike the blocking getOpenFileName.
    const bool queued = QMetaObject::invokeMethod(view_, [view = view_, answer] {
      auto* dialog = new QFileDialog(view);
      dialog->setFileMode(QFileDialog::ExistingFile);
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
          answer->set_value(files.first().toStdString());
        } else {
          answer->set_value(std::string());
        }
      });
      dialog->open();
    });
    if (!queued || !view_) return Fail("the window is gone");
    return future.get();
  }

 private:
  QPointer<QWebEngineView> view_;
  Bridge* bridge_;
};

// A file dropped on the window goes to the page by its path, as the file dialog gives one: the
// page's own drop event would carry the file's bytes but never where the file is. Anything else
// dropped (text into a field) is the page's, except a drag that names links but gives none:
// WebEngine 6.4 takes the first of an empty list of them and crashes, so such a drag is refused
// here before it gets there.
class FileDrops : public QObject {
 public:
  FileDrops(QWidget* view, Bridge* bridge) : QObject(view), view_(view), bridge_(bridge) {}

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (widget == nullptr) return false;  // the window's own event, which Qt hands on to a widget
    // A drop that is not taken as a file is said in the log too, with where it went, so that a
    // file drop the page never acts on can be traced.
    if (widget != view_ && !view_->isAncestorOf(widget)) {
      if (type == QEvent::Drop) logger::Line("a drop outside the page's view went to", widget->metaObject()->className());
      return false;
    }
    auto* drop = static_cast<QDropEvent*>(event);
    const QMimeData* data = drop->mimeData();
    const QString path = FirstLocalFile(data);
    if (path.isEmpty()) {
      const bool linksWithoutAny = data != nullptr && data->hasUrls() && data->urls().isEmpty();
      if (type == QEvent::Drop) {
        logger::Line("a drop without a local file", linksWithoutAny ? "was refused" : "went to the page");
      }
      if (!linksWithoutAny) return false;
      drop->ignore();
      return true;
    }
    drop->acceptProposedAction();
    if (type == QEvent::Drop) {
      // Said in the log, so that a drop the page never acts on can be told from one that never came.
      logger::Line("a file was dropped on the window");
      bridge_->EmitToPage("fileDropped", {path.toStdString()});
    }
    return true;
  }

 private:
  static QString FirstLocalFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) return {};
    for (const QUrl& url : data->urls()) {
      if (url.isLocalFile()) return url.toLocalFile();
    }
    return {};
  }

  QWidget* view_;
  Bridge* bridge_;
};

QString BridgeScript() {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile bridge(":/shell/bridge.js");
  if (!channel.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(channel.readAll()) + "\n" + QString::fromUtf8(bridge.readAll());
}

}  // namespace

Bridge::Bridge(std::vector<window::BoundMethod> methods, WindowControls controls, QObject* parent)
    : QObject(parent), controls_(std::move(controls)) {
  for (auto& m : methods) {
    std::string key = m.object + "." + m.name;
    methods_.emplace(std::move(key), std::move(m));
  }
}

void Bridge::call(int id, const QString& object, const QString& method, const QVariantList& args) {
  const auto it = methods_.find((object + "." + method).toStdString());
  if (it == methods_.end()) {
    emit callFinished(id, false, QStringLiteral("no bound method %1.%2").arg(object, method));
    return;
  }
  const window::BoundMethod& bound = it->second;
  if (static_cast<std::size_t>(args.size()) != bound.arity) {
    emit callFinished(
        id, false,
        QStringLiteral("%1.%2 takes %3 arguments, got %4").arg(object, method).arg(bound.arity).arg(args.size()));
    return;
  }
  window::EventValues texts = ToEventValues(args);
  QPointer<Bridge> self(this);
  std::thread([self, id, call = bound.call, texts = std::move(texts)]() mutable {
    const QString result = QString::fromStdString(call(texts));
    window::WipeValues(texts);  // the arguments may hold a PIN
    QMetaObject::invokeMethod(qApp, [self, id, result] {
      if (self) emit self->callFinished(id, true, result);
    });
  }).detach();
}

void Bridge::emitEvent(const QString& name, const QVariantList& values) {
  once_.Dispatch(name.toStdString(), ToEventValues(values));
}

void Bridge::setWindowSize(int width, int height) {
  if (width > 0 && height > 0) controls_.resize(width, height);
}

void Bridge::present() { controls_.present(); }

void Bridge::EmitToPage(const std::string& name, const window::EventValues& values) {
  QVariantList list;
  for (const auto& v : values) list.append(QString::fromStdString(v));
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(this, [self, name = QString::fromStdString(name), list] {
    if (self) emit self->hostEvent(name, list);
  });
}

void RegisterPageScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

Status Run(const WindowOptions& options) {
  if (!QFile::exists(":/dist/index.html")) return Fail("the embedded page is missing");
  const QString script = BridgeScript();
  if (script.isEmpty()) return Fail("the page bridge is missing");

  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  auto* handler = new PageSchemeHandler(qApp);
  profile->installUrlSchemeHandler(kScheme, handler);

  QWebEngineView view;
  auto* page = new Page(profile, &view);
  page->setBackgroundColor(options.background);
  view.setPage(page);
  view.setWindowTitle(options.title);

  const bool resizable = options.resizable;
  auto resize = [&view, resizable](int width, int height) {
    if (resizable) {
      view.resize(width, height);
    } else {
      view.setFixedSize(width, height);
    }
  };
  resize(options.width, options.height);
  // A web page's request waits on the person: its prompt comes forward, even from a minimised
  // window, as far as the window manager lets it.
  auto present = [&view] {
    view.setWindowState(view.windowState() & ~Qt::WindowMinimized);
    view.raise();
    view.activateWindow();
  };

  auto* bridge = new Bridge(options.bindings, {resize, present}, &view);
  auto* channel = new QWebChannel(&view);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel);
  // The view's rendering happens in a child widget that Chromium makes, and remakes: drops are
  // caught on their way to whichever it is.
  qApp->installEventFilter(new FileDrops(&view, bridge));

  QWebEngineScript bootstrap;
  bootstrap.setName(QStringLiteral("orvel-shell"));
  bootstrap.setSourceCode(script);
  bootstrap.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bootstrap.setWorldId(QWebEngineScript::MainWorld);
  bootstrap.setRunsOnSubFrames(false);
  page->scripts().insert(bootstrap);

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), view.size());
    frame.moveCenter(screen->availableGeometry().center());
    view.move(frame.topLeft());
  }
  view.setUrl(kPageUrl);
  view.show();

  Window window(&view, bridge);
  QTimer::singleShot(0, qApp, [&window, onStartup = options.onStartup] {
    if (onStartup) std::thread(onStartup, &window).detach();
  });

  QApplication::exec();
  return {};
}

}  // namespace orvel::shell
