// The chat page: the conversation with the cat in a speech bubble beside it.
(function () {
  'use strict';
  var bridge = window.VobbinBridge;
  var post = bridge.post;
  var button = window.VobbinElements.button;
  var chat = bridge.channel('VobbinChat');

  var HISTORY_ENTRIES = 40;
  var REMINDERS_CAP = 100;
  var SAVE_ECHO_WAIT_MS = 4000;
  // Reply codes after which signing in with an invite code lets the user chat.
  var SIGN_IN_CODES = ['missing_key', 'not_activated', 'session_invalid', 'activate_failed'];
  var ASK_NICKNAME = '对了，我该怎么称呼你呀？';
  var REMINDER_WORDS = /提醒|叫我|记得|别忘|闹钟|定时/;

  // The turns of the last history from the host, then what this page added
  // since. Entries: {kind: 'turn'|'pending'|'error'|'notice'|'card', ...}.
  var historyTurns = [];
  var localTurns = [];
  var nextRequest = 1;
  var state = {};
  var reminders = [];
  var askedThisLoad = false;
  var awaitingNickname = false;
  var nextCard = 1;

  var box = document.getElementById('history');
  var input = document.getElementById('text');
  var bubble = document.getElementById('bubble');

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function text(v) { return typeof v === 'string' ? v : ''; }
  function allTurns() { return historyTurns.concat(localTurns); }

  // --- drawing ---
  function render() {
    box.textContent = '';
    allTurns().forEach(function (entry) { box.appendChild(entry.kind === 'card' ? cardElement(entry) : turnElement(entry)); });
    box.scrollTop = box.scrollHeight;
  }
  function turnElement(entry) {
    var div = document.createElement('div');
    var role = entry.kind === 'turn' ? entry.role : 'assistant';
    div.className = 'turn ' + (role === 'user' ? 'user' : 'assistant') + (entry.kind !== 'turn' ? ' ' + entry.kind : '') +
      (entry.queued ? ' queued' : '');
    var p = document.createElement('p');
    p.textContent = entry.content;
    div.appendChild(p);
    return div;
  }
  function cardElement(card) {
    var div = document.createElement('div');
    div.className = 'card';
    var title = document.createElement('div');
    title.className = 'card-title';
    title.textContent = '提醒：' + card.title;
    div.appendChild(title);
    if (card.bubble) {
      var said = document.createElement('div');
      said.textContent = '到时候我会说：' + card.bubble;
      div.appendChild(said);
    }
    var actions = document.createElement('div');
    actions.className = 'card-actions';
    if (card.status === 'open' || card.status === 'failed') {
      var time = document.createElement('input');
      time.type = 'time';
      time.value = card.time;
      time.addEventListener('input', function () { card.time = time.value; });
      var accept = button(card.done || '好的', function () { acceptCard(card); });
      var later = button(card.later || '先不用', function () {
        card.status = 'dismissed';
        render();
      });
      [time, accept, later].forEach(function (el) { actions.appendChild(el); });
      if (card.status === 'failed') actions.appendChild(note('没有保存成功，再试一次？'));
    } else {
      var words = { saving: '正在保存…', saved: '已加入提醒（' + card.time + '）', dismissed: '好的，先不设这个提醒。' };
      actions.appendChild(note(words[card.status] || ''));
    }
    div.appendChild(actions);
    return div;
  }
  function note(words) {
    var span = document.createElement('span');
    span.className = 'note';
    span.textContent = words;
    return span;
  }
  function setSide(side) {
    bubble.classList.toggle('tail-left', side === 'left');
    bubble.classList.toggle('tail-right', side !== 'left');
  }
  function showState() {
    var sleeping = state.nightLocked === true;
    document.getElementById('mood').textContent = sleeping ? '睡着了，留言醒来后回复' : '';
    input.placeholder = sleeping ? '给睡着的Vobbin留句话…' : '和Vobbin说点什么…';
    document.getElementById('open-settings').hidden = state.devMode !== true;
    if (state.cloudActivated === true) document.getElementById('activate').hidden = true;
  }

  // --- one turn ---
  function shownHistory() {
    var entries = [];
    allTurns().forEach(function (t) {
      if (t.kind !== 'turn' || t.queued || !t.content) return;
      var entry = { role: t.role, content: t.content };
      if (typeof t.reasoningContent === 'string') entry.reasoningContent = t.reasoningContent;
      entries.push(entry);
    });
    return entries.slice(-HISTORY_ENTRIES);
  }
  function reminderContext(message) {
    var lines = [];
    var active = reminders.filter(function (r) { return r.enabled !== false && text(r.title); });
    if (active.length) {
      lines.push('用户当前的提醒：' + active.map(function (r) { return (text(r.time) || '未定时间') + ' ' + r.title; }).join('；') + '。');
    }
    if (REMINDER_WORDS.test(message)) {
      lines.push('如果用户想新建提醒，请在回复最后附上：[[REMINDER_TITLE:提醒标题]][[REMINDER_BUBBLE:到点时你在气泡里说的话]]' +
        '[[REMINDER_BTNS:稍后|好的]][[REMINDER_CMD:{"time":"HH:MM"}]]，时间用24小时制。');
    }
    return lines.join('\n');
  }
  function send(message) {
    var sleeping = state.nightLocked === true;
    var id = nextRequest++;
    var body = { type: 'chatSend', message: message, requestId: id, history: shownHistory() };
    if (awaitingNickname) body.awaitingNickname = true;
    if (sleeping) body.sleepMessage = true;
    var context = reminderContext(message);
    if (context) body.reminderContext = context;
    awaitingNickname = false;
    localTurns.push({ kind: 'turn', role: 'user', content: message, requestId: id });
    localTurns.push({ kind: 'pending', requestId: id, content: sleeping ? '正在把留言交给Vobbin…' : 'Vobbin正在想…' });
    render();
    post(body);
  }
  document.getElementById('composer').addEventListener('submit', function (event) {
    event.preventDefault();
    var message = input.value;
    if (!message.trim()) return;
    input.value = '';
    send(message);
  });

  function indexOfPending(id) {
    for (var i = 0; i < localTurns.length; i++) {
      if (localTurns[i].kind === 'pending' && localTurns[i].requestId === id) return i;
    }
    return -1;
  }
  function userTurnOf(id) {
    for (var i = 0; i < localTurns.length; i++) {
      if (localTurns[i].kind === 'turn' && localTurns[i].requestId === id) return localTurns[i];
    }
    return null;
  }
  chat.on('chatReply', function (m) {
    var reply = isObject(m.payload) ? m.payload : {};
    var id = reply.requestId;
    var at = indexOfPending(id);
    if (at < 0) return;
    var added = [];
    if (typeof reply.userNickname === 'string' && reply.userNickname) state.userNickname = reply.userNickname;
    if (reply.ok === true && reply.queued === true) {
      var left = userTurnOf(id);
      if (left) left.queued = true;
      added.push({ kind: 'notice', content: 'Vobbin睡着了，醒来后会回复你的留言。' });
    } else if (reply.ok === true) {
      var turn = { kind: 'turn', role: 'assistant', content: text(reply.reply) };
      if (typeof reply.reasoningContent === 'string') turn.reasoningContent = reply.reasoningContent;
      added.push(turn);
      var card = reminderCard(reply);
      if (card) added.push(card);
    } else {
      added.push({ kind: 'error', content: text(reply.error) || 'Vobbin暂时没有回复，稍后再试吧。' });
      if (SIGN_IN_CODES.indexOf(text(reply.code)) >= 0) offerSignIn();
    }
    var user = userTurnOf(id);
    if (user) delete user.requestId;  // answered: the history from the host holds it from now on
    localTurns.splice.apply(localTurns, [at, 1].concat(added));
    render();
  });

  // --- reminders proposed in a reply ---
  function timeIn(textValue) {
    var m = /([01]?\d|2[0-3])\s*[:：]\s*([0-5]\d)/.exec(textValue || '');
    if (!m) return '';
    return (m[1].length === 1 ? '0' + m[1] : m[1]) + ':' + m[2];
  }
  function reminderCard(reply) {
    var title = text(reply.reminderTitle);
    var bubbleText = text(reply.reminderBubble);
    if (!title && !bubbleText) return null;
    var time = '';
    var cmd = text(reply.reminderCmd);
    try {
      var parsed = JSON.parse(cmd);
      if (isObject(parsed)) time = timeIn(text(parsed.time) || text(parsed.at));
    } catch (e) {
      // The model's command is not JSON: look for a time in it as text.
    }
    time = time || timeIn(cmd) || timeIn(bubbleText) || timeIn(title);
    return {
      kind: 'card', id: 'chat-' + Date.now().toString(36) + '-' + (nextCard++), status: 'open',
      title: title || bubbleText, bubble: bubbleText, time: time,
      later: text(reply.reminderLaterLabel), done: text(reply.reminderDoneLabel)
    };
  }
  function acceptCard(card) {
    if (!/^([01]\d|2[0-3]):[0-5]\d$/.test(card.time)) {
      card.status = 'failed';
      render();
      return;
    }
    var item = { id: card.id, title: card.title, time: card.time, bubble: card.bubble, enabled: true, source: 'chat' };
    var items = reminders.filter(function (r) { return r.id !== card.id; }).concat([item]).slice(-REMINDERS_CAP);
    card.status = 'saving';
    clearTimeout(card.timer);
    card.timer = setTimeout(function () {
      if (card.status !== 'saving') return;
      card.status = 'failed';
      render();
    }, SAVE_ECHO_WAIT_MS);
    render();
    post({ type: 'remindersSave', items: items });
  }
  // A card counts as saved once the host echoes a list holding it.
  function confirmCards() {
    allTurns().forEach(function (card) {
      if (card.kind !== 'card' || card.status !== 'saving') return;
      var saved = reminders.some(function (r) { return r.id === card.id; });
      if (!saved) return;
      clearTimeout(card.timer);
      card.status = 'saved';
      var userMessage = '好的，帮我设这个提醒：' + card.title;
      var assistantReply = '记下啦，' + card.time + ' 提醒你「' + card.title + '」～';
      localTurns.push({ kind: 'turn', role: 'user', content: userMessage });
      localTurns.push({ kind: 'turn', role: 'assistant', content: assistantReply });
      post({ type: 'chatAppendLocalTurn', userMessage: userMessage, assistantReply: assistantReply });
    });
  }

  // --- the nickname and the sign-in ---
  function maybeAskNickname() {
    if (askedThisLoad || !('askedNickname' in state) || state.nightLocked === true) return;
    if (text(state.userNickname) || state.askedNickname === true) return;
    askedThisLoad = true;
    awaitingNickname = true;
    localTurns.push({ kind: 'turn', role: 'assistant', content: ASK_NICKNAME, asked: true });
    render();
    post({ type: 'chatAskedNickname' });
  }
  function offerSignIn() {
    var form = document.getElementById('activate');
    if (state.cloudActivated === true) return;
    form.hidden = false;
    document.getElementById('invite').focus();
  }
  document.getElementById('activate').addEventListener('submit', function (event) {
    event.preventDefault();
    post({ type: 'chatActivate', code: document.getElementById('invite').value });
  });
  chat.on('chatActivateResult', function (m) {
    var result = isObject(m.payload) ? m.payload : {};
    if (result.ok === true) {
      document.getElementById('invite').value = '';
      document.getElementById('activate').hidden = true;
      localTurns.push({ kind: 'notice', content: '激活成功，现在可以和Vobbin聊天啦！' });
      state.cloudActivated = true;
      if (text(result.userNickname)) state.userNickname = result.userNickname;
      if (result.askedNickname === true) state.askedNickname = true;
    } else {
      localTurns.push({ kind: 'error', content: text(result.error) || '激活失败，请稍后再试。' });
    }
    render();
  });

  // --- messages from the host ---
  chat.on('chatState', function (m) {
    if (!isObject(m.payload)) return;
    state = m.payload;
    showState();
    maybeAskNickname();
  });
  chat.on('remindersState', function (m) {
    reminders = Array.isArray(m.items) ? m.items.filter(isObject) : [];
    confirmCards();
    render();
  });
  chat.on('chatOpen', function (m) { setSide(m.side); });
  chat.on('chatSide', function (m) { setSide(m.side); });
  chat.on('chatFocus', function () { input.focus(); });
  chat.on('chatHistory', function (m) {
    var payload = isObject(m.payload) ? m.payload : {};
    if (!Array.isArray(payload.messages)) return;
    historyTurns = payload.messages.filter(isObject).map(function (x) {
      var turn = { kind: 'turn', role: text(x.role) === 'user' ? 'user' : 'assistant', content: text(x.content), queued: x.queued === true };
      if (typeof x.reasoningContent === 'string') turn.reasoningContent = x.reasoningContent;
      return turn;
    });
    // What the host has not stored yet stays: turns still waiting for their
    // answer, open cards and the question for the nickname.
    localTurns = localTurns.filter(function (t) {
      return t.kind === 'pending' || (t.kind === 'turn' && (t.requestId !== undefined || t.asked)) ||
        (t.kind === 'card' && (t.status === 'open' || t.status === 'saving' || t.status === 'failed'));
    });
    if (typeof payload.userNickname === 'string' && payload.userNickname) state.userNickname = payload.userNickname;
    if (payload.askedNickname === true) state.askedNickname = true;
    render();
    maybeAskNickname();
  });

  // --- the header ---
  document.getElementById('close').addEventListener('click', function () { post({ type: 'chatClose' }); });
  document.getElementById('clear').addEventListener('click', function () {
    historyTurns = [];
    localTurns = localTurns.filter(function (t) { return t.kind === 'pending' || t.requestId !== undefined; });
    render();
    post({ type: 'chatClear' });
  });
  document.getElementById('open-reminders').addEventListener('click', function () { post({ type: 'chatOpenReminders' }); });
  document.getElementById('open-settings').addEventListener('click', function () { post({ type: 'chatOpenSettings' }); });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') post({ type: 'chatClose' });
  });

  window.VobbinChatPage = {
    turns: allTurns,
    send: send
  };
  render();
  post({ type: 'chatReady' });
})();
