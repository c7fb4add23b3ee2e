#!/usr/bin/python3
# Shows a built page in WebKitGTK, the program's own engine, served the way the window
# shell serves it: from the secure, CORS-enabled scheme vorn://app/, with the bridge token
# injected into the top frame only and a script message handler that replies. (Node has
# no WebKitGTK bindings; Python's GObject bindings do.)
#
#   xvfb-run -a /usr/bin/python3 webkit-page.py DIST
#
# Once the page shows its welcome screen it prints one JSON line: what the page looks
# like, what its policy refused, an injection test, and an event delivered the way the
# shell delivers them. It then keeps the page open until a line arrives on stdin, and
# prints a last JSON line with every bridge call it saw. Test use only: the counter's
# loopback certificate is accepted whatever it is.
import json
import os
import secrets
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
gi.require_version('JavaScriptCore', '4.1')
from gi.repository import Gio, GLib, Gtk, JavaScriptCore, WebKit2  # noqa: E402

dist = os.path.realpath(sys.argv[1])
token = secrets.token_hex(16)
types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.ico': 'image/x-icon',
    '.woff': 'font/woff',
    '.woff2': 'font/woff2',
}
served = []
calls = []


def serve(request):
    path = request.get_path() or '/'
    served.append(path)
    file = os.path.realpath(os.path.join(dist, path.lstrip('/') or 'index.html'))
    if not file.startswith(dist + os.sep) or not os.path.isfile(file):
        file = os.path.join(dist, 'index.html')
    with open(file, 'rb') as f:
        data = f.read()
    mime = types.get(os.path.splitext(file)[1], 'application/octet-stream')
    request.finish(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data), mime)


def on_message(_manager, value, reply):
    message = json.loads(value.to_json(0))
    valid = isinstance(message, dict) and message.get('token') == token
    calls.append({'method': message.get('method') if isinstance(message, dict) else None, 'token': valid})
    if not valid:
        reply.return_error_message('invalid token')
        return True
    data = None
    if message.get('method') == 'GetCurrentUser':
        data = {'id': 0, 'email': '', 'subscription': {}, 'auth_method': '', 'api_available': False}
    answer = json.dumps({'success': True, 'data': data})
    reply.return_value(JavaScriptCore.Value.new_from_json(value.get_context(), answer))
    return True


context = WebKit2.WebContext.new_ephemeral()
context.register_uri_scheme('vorn', serve)
security = context.get_security_manager()
security.register_uri_scheme_as_secure('vorn')
security.register_uri_scheme_as_cors_enabled('vorn')
context.get_website_data_manager().set_tls_errors_policy(WebKit2.TLSErrorsPolicy.IGNORE)

content = WebKit2.UserContentManager()
# User scripts are not held to the page's policy, as the shell's token script is not.
content.add_script(WebKit2.UserScript.new(
    f'window.__vornBridgeToken = {json.dumps(token)}; window.__refused = [];'
    "document.addEventListener('securitypolicyviolation', function (e) {"
    '  window.__refused.push({ directive: e.effectiveDirective, source: e.sourceFile }) })',
    WebKit2.UserContentInjectedFrames.TOP_FRAME,
    WebKit2.UserScriptInjectionTime.START, None, None))
content.connect('script-message-with-reply-received::vorn', on_message)
content.register_script_message_handler_with_reply('vorn', None)

view = WebKit2.WebView(web_context=context, user_content_manager=content)
window = Gtk.Window()
window.set_default_size(768, 768)
window.add(view)
window.show_all()


def evaluate(code, then):
    def done(source, result):
        try:
            then(json.loads(source.evaluate_javascript_finish(result).to_json(0) or 'null'))
        except GLib.Error as err:
            then({'error': err.message})
    view.evaluate_javascript(code, -1, None, None, None, done)


def out(record):
    print(json.dumps(record, ensure_ascii=False), flush=True)


LOOK = """(function () {
  var h1 = document.querySelector('.welcome h1')
  if (!h1) return null
  var refusedWhileLoading = window.__refused.slice()
  window.__ran = []
  var s = document.createElement('script')
  s.textContent = 'window.__ran.push("inline script")'
  document.body.appendChild(s)
  var b = document.createElement('button')
  b.setAttribute('onclick', 'window.__ran.push("inline handler")')
  document.body.appendChild(b)
  b.click()
  b.remove()
  return {
    heading: h1.textContent.trim(),
    font: getComputedStyle(document.body).fontFamily,
    frames: Array.prototype.map.call(document.querySelectorAll('iframe'), function (f) {
      return { src: f.getAttribute('src'), sandbox: f.getAttribute('sandbox') }
    }),
    refusedWhileLoading: refusedWhileLoading,
    ran: window.__ran,
  }
})()"""

# The shell's way of raising an event.
EMIT = "window.__vornEvents.emit('LoginFailed', [{error: 'from the core'}]); true"
# Refusals are reported a little later than the refused code.
AFTERWARDS = """({
  notification: (document.querySelector('.notification-message') || {}).textContent || null,
  refused: window.__refused.slice(),
})"""


def look():
    def got(result):
        if result is None:
            GLib.timeout_add(200, look)
            return
        evaluate(EMIT, lambda _: GLib.timeout_add(300, lambda: notified(result)))
    evaluate(LOOK, got)
    return False


def notified(result):
    def got(later):
        notification = later.get('notification')
        result['notification'] = notification.strip() if notification else notification
        result['refusedInjections'] = later.get('refused', [])[len(result['refusedWhileLoading']):]
        result['served'] = served[:]
        out(result)
    evaluate(AFTERWARDS, got)
    return False


def on_stdin(_channel, _condition):
    out({'calls': calls, 'served': served})
    Gtk.main_quit()
    return False


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
view.load_uri('vorn://app/')
GLib.timeout_add(200, look)
Gtk.main()
