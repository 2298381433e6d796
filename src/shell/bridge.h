#pragma once
// The QObject the page reaches through QWebChannel. Lives on the main thread; bound method
// calls run on threads of their own and report back here.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <map>
#include <string>

#include "window/bound_method.h"
#include "window/listeners.h"

namespace orvel::shell {

// What the page may ask of its window besides calls and events.
struct WindowControls {
  std::function<void(int, int)> resize;
  std::function<void()> present;  // in front of the person, with the keyboard
};

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(std::vector<window::BoundMethod> methods, WindowControls controls, QObject* parent);

  // Page to host.
  Q_INVOKABLE void call(int id, const QString& object, const QString& method, const QVariantList& args);
  Q_INVOKABLE void emitEvent(const QString& name, const QVariantList& values);
  Q_INVOKABLE void setWindowSize(int width, int height);
  Q_INVOKABLE void present();

  // Host side, from any thread.
  void EmitToPage(const std::string& name, const window::EventValues& values);
  window::Cancel ListenOnce(const std::string& name, window::Listener listener) { return once_.Add(name, std::move(listener)); }

 signals:
  void callFinished(int id, bool ok, const QString& text);
  void hostEvent(const QString& name, const QVariantList& values);

 private:
  std::map<std::string, window::BoundMethod> methods_;
  WindowControls controls_;
  window::OnceListeners once_;
};

}  // namespace orvel::shell
