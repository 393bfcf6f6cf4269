// The chat page: the conversation with the cat.
(function () {
  'use strict';
  var bridge = window.VobbinBridge;
  var chat = bridge.channel('VobbinChat');
  var history = [];
  var nextRequest = 1;

  function render() {
    var box = document.getElementById('history');
    box.textContent = '';
    history.forEach(function (entry) {
      var p = document.createElement('p');
      p.className = entry.role;
      p.textContent = entry.content;
      box.appendChild(p);
    });
    box.scrollTop = box.scrollHeight;
  }
  document.getElementById('composer').addEventListener('submit', function (event) {
    event.preventDefault();
    var input = document.getElementById('text');
    var text = input.value.trim();
    if (!text) return;
    input.value = '';
    bridge.post({ type: 'chatSend', text: text, requestId: String(nextRequest++), history: history.slice(-40) });
    history.push({ role: 'user', content: text });
    render();
  });
  chat.on('chatReply', function (m) {
    history.push({ role: 'assistant', content: m.ok ? String(m.reply || '') : String(m.error || '') });
    render();
  });
  chat.on('chatHistory', function (m) {
    var payload = m.payload || {};
    if (Array.isArray(payload.messages)) {
      history = payload.messages.map(function (x) { return { role: x.role, content: String(x.content || '') }; });
      render();
    }
  });
  window.VobbinChatPage = { history: function () { return history; } };
  bridge.post({ type: 'chatReady' });
})();
