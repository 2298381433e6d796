// orvel-client: the desktop signing client. Brings the system up in a fixed order: the
// trusted issuer table, the log file, the bound objects, the signing service, then the window.
#include <QApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/api.h"
#include "app/app.h"
#include "app/bindings.h"
#include "certs/ca.h"
#include "logger/logger.h"
#include "orvel/config.h"
#include "pdf/verify/verify.h"
#include "server/ws/local_certificate.h"
#include "server/ws/trust.h"
#include "server/ws/ws.h"
#include "shell/rendering.h"
#include "shell/shell.h"
#include "utils/memory.h"

namespace {

constexpr char kServiceHost[] = "127.0.0.1";
constexpr int kServicePort = 59001;
constexpr int kFallbackWidth = 432;
constexpr int kFallbackHeight = 720;
// What a web page's request that is being signed when the program is told to end gets to
// finish and send its reply.
constexpr std::chrono::milliseconds kRequestsGrace{5000};

struct WindowSize {
  int width;
  int height;
};

// 0.3 × width and 0.8 × height in single precision, truncated: 1440×900 gives 432×720.
WindowSize WindowSizeFor(int screenWidth, int screenHeight) {
  return {static_cast<int>(static_cast<float>(screenWidth) * 0.3f),
          static_cast<int>(static_cast<float>(screenHeight) * 0.8f)};
}

WindowSize MeasureWindowSize() {
  const auto screens = QGuiApplication::screens();
  if (!screens.isEmpty()) {
    const QRect frame = screens.first()->geometry();
    if (frame.width() > 0 && frame.height() > 0) return WindowSizeFor(frame.width(), frame.height());
  }
  orvel::logger::Printf("screen size unavailable, opening the window at %dx%d", kFallbackWidth, kFallbackHeight);
  return {kFallbackWidth, kFallbackHeight};
}

// Release builds must not let the environment open a debugging door into the page.
void LockDownWebEngine() {
  if (!ORVEL_ENABLE_DEVTOOLS) {
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  }
}

// WebEngine prints its start-up settings ("Init Parameters: ...", "GL Type: ...") as
// information on the terminal. A person sees them only when asking with QT_LOGGING_RULES, whose
// rules Qt applies after these.
void QuietWebEngineStart() {
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool HasDisplay() {
#if defined(__APPLE__)
  return true;
#else
  return IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
#endif
}

// The loopback certificate's commands run instead of the program, before anything of it starts:
// they leave the log of a copy that is running alone.
int RunCertificateCommand(orvel::ws::CertificateCommand command) {
  using namespace orvel::ws;
  const auto fail = [](const orvel::Error& error) {
    std::fprintf(stderr, "Error: %s\n", error.message.c_str());
    return 1;
  };
  const auto directory = ConfigDirectory();
  if (!directory) return fail(directory.error());
  orvel::Result<TrustReport> report;
  if (command == CertificateCommand::Untrust) {
    report = UntrustLocalCertificate(*directory);
  } else {
    const auto certificate = EnsureLocalCertificate(*directory);
    if (!certificate) return fail(certificate.error());
    if (certificate->made) {
      if (auto renewed = RenewTrust(*directory, *certificate); !renewed) {
        std::fprintf(stderr, "the new certificate is not trusted where the old one was: %s\n",
                     renewed.error().message.c_str());
      }
    }
    if (command == CertificateCommand::Print) {
      std::printf("%s\n", certificate->certificatePath.c_str());
      return 0;
    }
    report = TrustLocalCertificate(*directory, *certificate);
  }
  if (!report) return fail(report.error());
  for (const auto& line : *report) std::printf("%s\n", line.c_str());
  return 0;
}

// The signals that ask the program to end. They are blocked in every thread and taken by one
// thread that waits for them, so that what the program does on them is ordinary code, which a
// signal handler could not run.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Before any other thread starts: the threads started later keep this mask.
void BlockEndingSignals() {
  const sigset_t set = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

// The program ends as the signal's own default would end it, which is what whoever sent it sees.
[[noreturn]] void EndBy(int signal) {
  std::fflush(nullptr);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// Waits for an ending signal on a thread of its own; then ends the service, so that no web
// page's document is left in the home directory and the pages still waiting get an answer,
// and the program.
void EndOnSignal(orvel::ws::ProgramService& service) {
  std::thread([&service] {
    const sigset_t set = EndingSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    orvel::logger::Line("ending on", SignalName(signal));
    service.End(kRequestsGrace);
    EndBy(signal);
  }).detach();
}

QtMessageHandler g_qtMessages = nullptr;

// A display that is named but cannot be reached ends Qt's start with a fatal message and an
// abort; the program ends as it does without a display instead.
void EndOnFatalStart(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    g_qtMessages(type, context, message);
    return;
  }
  std::fprintf(stderr, "Error: the window cannot start: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel;

  const ws::Options serviceOptions = ws::ParseCommandLine(argc, argv, kServiceHost, kServicePort);
  if (serviceOptions.certificateCommand != ws::CertificateCommand::None) {
    return RunCertificateCommand(serviceOptions.certificateCommand);
  }
  // Needs no display and starts no service; leaves the log of a copy that is running alone.
  if (serviceOptions.verify) return pdf::verify::RunVerifyCommand(*serviceOptions.verify, serviceOptions.json);

  BlockEndingSignals();
  KeepLargeBuffersOutOfTheHeap();
  // One-time set-ups, in order: trusted issuers, log file, (pixel font of the stamp).
  certs::IssuerChains();
  logger::OpenLogFile();
  ws::ProgramService service;
  EndOnSignal(service);

  app::App app(serviceOptions.tsa, serviceOptions.pades, serviceOptions.tsaTimeout);
  app::Api api;

  // The window's platform comes up before the service: a program that cannot show its window
  // says so and ends with status 1 before any web page can reach it.
  LockDownWebEngine();
  if (!HasDisplay()) {
    std::fprintf(stderr, "Error: no display to open the window on\n");
    return 1;
  }
  shell::RegisterPageScheme();
  // Qt sees only the program name: the command line is the service's, and nothing on it may
  // reach Qt or the WebEngine as a switch of theirs.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QuietWebEngineStart();
  g_qtMessages = qInstallMessageHandler(EndOnFatalStart);
  QApplication application(qtArgc, qtArgv);
  qInstallMessageHandler(g_qtMessages);
  const shell::RenderingChoice rendering = shell::ChooseRendering();
  logger::Printf("window drawn by %s (%s)", rendering.software ? "software" : "OpenGL", rendering.reason.toStdString());

  std::thread([&] { service.Run(serviceOptions, api); }).detach();

  const WindowSize size = MeasureWindowSize();
  shell::WindowOptions options;
  options.title = QString::fromUtf8("Тоон гарын үсгийн клиент програм");
  options.width = size.width;
  options.height = size.height;
  options.resizable = false;
  options.background = QColor(27, 38, 54, 1);
  options.bindings = app::BindMethods(app, api);
  options.onStartup = [&app, &api](window::WindowContext* context) {
    app.SetContext(context);
    api.SetContext(context);
  };

  const Status run = shell::Run(options);
  if (!run) std::fprintf(stderr, "Error: %s\n", run.error().message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // The service and page-call threads may still be running: end without tearing down the
  // objects they use.
  std::_Exit(0);
}
