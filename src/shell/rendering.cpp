#include "shell/rendering.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace orvel::shell {
namespace {

// Rasterisers that run OpenGL on the processor: Mesa's (as in virtual machines, remote desktops
// and Xvfb), Apple's and Chromium's own. Chromium refuses them for its compositor (its GPU
// process then fails to create a command buffer) and the window stays the grey of an empty
// Qt Quick scene.
bool IsSoftwareRasteriser(const QString& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader"}) {
    if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
  }
  return false;
}

// The OpenGL renderer's name, or why there is none. A context that is made and made current on
// an offscreen surface is what the view itself will need.
RenderingChoice ProbeOpenGL() {
  QOpenGLContext context;
  if (!context.create()) return {true, QStringLiteral("no OpenGL context can be created")};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) {
    return {true, QStringLiteral("the OpenGL context cannot be made current")};
  }
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const QString renderer = name != nullptr ? QString::fromLatin1(name) : QString();
  context.doneCurrent();
  if (renderer.isEmpty()) return {true, QStringLiteral("OpenGL names no renderer")};
  if (IsSoftwareRasteriser(renderer)) return {true, QStringLiteral("OpenGL renderer %1 is software").arg(renderer)};
  return {false, QStringLiteral("OpenGL renderer %1").arg(renderer)};
}

}  // namespace

RenderingChoice ChooseRendering() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
    const QString backend = qEnvironmentVariable("QT_QUICK_BACKEND");
    return {backend == QLatin1String("software"), QStringLiteral("QT_QUICK_BACKEND=%1").arg(backend)};
  }
  RenderingChoice choice = ProbeOpenGL();
  if (choice.software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return choice;
}

}  // namespace orvel::shell
