// The page side of the native bridge, shared by the three pages.
(function () {
  'use strict';
  function post(message) {
    try {
      window.webkit.messageHandlers.native.postMessage(message);
    } catch (e) {
      // Opened outside the application: nothing to talk to.
    }
  }
  // A channel object on window whose receive() hands each message to the
  // handler registered for its type.
  function channel(name) {
    var handlers = {};
    var object = {
      receive: function (message) {
        if (!message || typeof message.type !== 'string') return;
        var handler = handlers[message.type];
        if (handler) handler(message);
      },
      on: function (type, fn) { handlers[type] = fn; }
    };
    window[name] = object;
    return object;
  }
  window.VobbinBridge = { post: post, channel: channel };
})();
