// The station's end of the web bridge inside the page. The station runs it at
// the start of every document and again at every page start and end, so every
// run after the first only refreshes the settings and the receivers.
//
//   dazoVevivi.call(method, args[, via]) -> Promise of the station's reply
//   dazoVevivi.send(method, args, callbackId[, via]) -> Promise, settled once sent
//
// via: "console" (console lines, chunked when large), "http" (a POST to the
// loopback bridge), or left out: the loopback bridge when there is one, else
// the console. Replies arrive through window.dazo.native_notify when the page
// has it, else window.DazoDeviceUtility.doCallback; replies to calls made with
// call() are taken out there, every other reply passes to the page's own code.
(function (cfg) {
  'use strict';
  var w = window;
  // Only the account's own documents get the bridge.
  if (cfg.origin && (!w.location || w.location.origin !== cfg.origin)) return;

  var REQUEST = 'DAZO_VEVIVI:';
  var CHUNK = 'DAZO_VEVIVI_CHUNK:';
  // Console lines above this many characters of arguments go in pieces.
  // Every line costs a hop through each process and thread on the way, so
  // pieces are large: a picture of a few megabytes goes in a handful.
  var CHUNK_CHARS = 524288;
  var MARK = '__tessalVevivi';

  var b = w.dazoVevivi;
  if (!b || b[MARK] !== 1) {
    b = {};
    Object.defineProperty(b, MARK, {value: 1});
    // The console as it stands now forwards to the station; keep that one
    // even if the page replaces console.log later.
    b.log = typeof console !== 'undefined' && console.log ? console.log.bind(console) : function () {};
    b.pending = {};
    b.seq = 0;
    b.prefix = 'tv' + Math.floor(Math.random() * 1e9).toString(36) + '-';
    try {
      Object.defineProperty(w, 'dazoVevivi', {value: b, configurable: true, enumerable: false, writable: true});
    } catch (e) {
      w.dazoVevivi = b;
    }
  }
  b.port = cfg.port || 0;
  b.url = cfg.url || '';
  w.__VEXL_VEVIVI_PORT = b.port;

  function take(callbackId, reply) {
    var key = String(callbackId);
    var resolve = b.pending[key];
    if (!resolve) return false;
    delete b.pending[key];
    try {
      resolve(reply);
    } catch (e) {}
    return true;
  }

  function ours(f) {
    return typeof f === 'function' && f[MARK] === 1;
  }

  function mark(f) {
    Object.defineProperty(f, MARK, {value: 1});
    return f;
  }

  // Puts our receivers in front of the page's, once per receiver function.
  // DazoDeviceUtility is made only for a call of our own that no receiver of
  // the page would take: a page that sets up its own object only where none
  // stands must find none, or it would never get its replies.
  function receivers(own) {
    try {
      var util = w.DazoDeviceUtility;
      if (!util && own && !(w.dazo && typeof w.dazo.native_notify === 'function')) util = w.DazoDeviceUtility = {};
      if (util && !ours(util.doCallback)) {
        var before = typeof util.doCallback === 'function' ? util.doCallback : null;
        util.doCallback = mark(function (reply, ok, callbackId) {
          if (take(callbackId, reply)) return undefined;
          return before ? before.apply(this, arguments) : undefined;
        });
      }
    } catch (e) {}
    try {
      var dazo = w.dazo;
      if (dazo && typeof dazo.native_notify === 'function' && !ours(dazo.native_notify)) {
        var page = dazo.native_notify;
        dazo.native_notify = mark(function (callbackId, reply) {
          if (take(callbackId, reply)) return undefined;
          return page.apply(this, arguments);
        });
      }
    } catch (e) {}
  }

  // Cuts text into pieces without parting a surrogate pair.
  function pieces(text) {
    var out = [];
    var at = 0;
    while (at < text.length) {
      var end = Math.min(at + CHUNK_CHARS, text.length);
      if (end < text.length) {
        var c = text.charCodeAt(end - 1);
        if (c >= 0xd800 && c <= 0xdbff) end -= 1;
      }
      out.push(text.slice(at, end));
      at = end;
    }
    return out;
  }

  function viaConsole(method, argsText, callbackId) {
    var id = callbackId === undefined ? null : callbackId;
    if (argsText.length <= CHUNK_CHARS) {
      b.log(REQUEST + '{"method":' + JSON.stringify(method) + ',"callbackId":' + JSON.stringify(id) +
            ',"args":' + argsText + '}');
      return;
    }
    var parts = pieces(argsText);
    b.log(REQUEST + JSON.stringify({method: method, callbackId: id, argsBytes: argsText.length,
                                    via: 'console-chunks', chunks: parts.length}));
    for (var i = 0; i < parts.length; i++) {
      b.log(CHUNK + JSON.stringify({callbackId: id, method: method, i: i, total: parts.length, data: parts[i]}));
    }
  }

  function viaHttp(method, payload, callbackId) {
    // One pass over the arguments: a receipt's picture is megabytes, and
    // joining a JSON text of them into the body would copy it all again.
    var call = {method: method, args: payload};
    if (callbackId !== undefined) call.callbackId = callbackId;
    var body = JSON.stringify(call);
    // A text body makes no pre-flight: the engine would ask before every call
    // after a few idle seconds. The bridge reads the body as JSON whatever its type.
    return fetch(b.url, {method: 'POST', mode: 'cors', cache: 'no-store', credentials: 'omit', body: body})
      .then(function (res) {
        if (res.ok) return undefined;
        var err = new Error('bridge answered ' + res.status);
        err.status = res.status;
        if (res.status !== 503) throw err;
        // A busy station refuses with the call's reply: the call was not taken.
        return res.json().then(function (reply) {
          if (reply && reply.success === false) err.reply = reply;
          throw err;
        }, function () {
          throw err;
        });
      });
  }

  b.send = function (method, args, callbackId, via) {
    receivers();
    var payload = args === undefined || args === null ? {} : args;
    // What JSON has no text for goes as an empty object, as its text would.
    if (typeof payload === 'function' || typeof payload === 'symbol') payload = {};
    var argsText = null;
    try {
      method = String(method);
    } catch (e) {
      return Promise.reject(e);
    }
    var consoleSend = function () {
      if (argsText === null) {
        argsText = JSON.stringify(payload);
        if (typeof argsText !== 'string') argsText = '{}';
      }
      viaConsole(method, argsText, callbackId);
    };
    if (via === 'console' || (via !== 'http' && !b.url)) {
      try {
        consoleSend();
        return Promise.resolve();
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (!b.url) return Promise.reject(new Error('no loopback bridge in this document'));
    var sent;
    try {
      sent = viaHttp(method, payload, callbackId);
    } catch (e) {
      return Promise.reject(e);
    }
    if (via === 'http') return sent;
    // A refused token (a station restarted since this script ran) or a bridge
    // that cannot be reached never got the call: the console still can.
    return sent.catch(function (err) {
      if (err && err.status !== undefined && err.status !== 403) throw err;
      consoleSend();
    });
  };

  b.call = function (method, args, via) {
    var callbackId = b.prefix + (++b.seq);
    receivers(true);
    return new Promise(function (resolve, reject) {
      b.pending[callbackId] = resolve;
      b.send(method, args, callbackId, via).catch(function (err) {
        if (err && err.reply) {
          // The same reply comes again through the receivers: it is ours to drop.
          b.pending[callbackId] = function () {};
          resolve(err.reply);
          return;
        }
        delete b.pending[callbackId];
        reject(err);
      });
    });
  };

  receivers();
})
