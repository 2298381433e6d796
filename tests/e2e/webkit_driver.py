#!/usr/bin/python3
"""A WebKitGTK view (Safari's engine) for the browser tests, driven over its standard streams.

    webkit_driver.py URL [HOST=CERTIFICATE.pem ...]

Each HOST=CERTIFICATE is trusted for that host alone, as the keychain trusts the program's
certificate for 127.0.0.1; every other certificate is refused. Once the page has loaded it
prints `@@ {"ready": true}`; then each line read is {"id", "body", "args"}, run as
window.orvelRun(body, args), and answered with `@@ {"id", "outcome"}`. The engine writes the
page's console messages to standard error.
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402


def say(message):
    print("@@ " + json.dumps(message), flush=True)


def main():
    url, trusted = sys.argv[1], sys.argv[2:]
    context = WebKit2.WebContext.new()
    context.set_tls_errors_policy(WebKit2.TLSErrorsPolicy.FAIL)
    for item in trusted:
        host, path = item.split("=", 1)
        context.allow_tls_certificate_for_host(Gio.TlsCertificate.new_from_file(path), host)
    view = WebKit2.WebView.new_with_context(context)
    view.get_settings().set_enable_write_console_messages_to_stdout(True)
    window = Gtk.Window()
    window.set_default_size(800, 600)
    window.add(view)
    window.show_all()

    def loaded(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            say({"ready": True})

    def failed(_view, _event, failing_uri, error):
        say({"failed": f"{failing_uri}: {error.message}"})
        Gtk.main_quit()
        return True

    def refused(_view, failing_uri, _certificate, errors):
        say({"failed": f"{failing_uri}: certificate refused ({errors})"})
        Gtk.main_quit()
        return True

    view.connect("load-changed", loaded)
    view.connect("load-failed", failed)
    view.connect("load-failed-with-tls-errors", refused)

    def answer(ident):
        def done(source, result):
            try:
                value = source.call_async_javascript_function_finish(result)
                say({"id": ident, "outcome": json.loads(value.to_json(0))})
            except GLib.Error as error:
                say({"id": ident, "outcome": {"error": {"name": "DriverError", "message": error.message, "is": []}}})

        return done

    def command(stream, _condition):
        line = stream.readline()
        if not line:
            Gtk.main_quit()
            return False
        request = json.loads(line)
        arguments = GLib.Variant("a{sv}", {"body": GLib.Variant("s", request["body"]),
                                           "args": GLib.Variant("s", json.dumps(request["args"]))})
        view.call_async_javascript_function("return await window.orvelRun(body, JSON.parse(args));", -1, arguments,
                                            None, None, None, answer(request["id"]))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    view.load_uri(url)
    Gtk.main()


if __name__ == "__main__":
    main()
