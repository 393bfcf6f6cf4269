// The settings page: the pet's home (state, sign-in, updates), its routine
// and look, reminders and, in developer mode, its words, the AI chat
// settings and previews on the pet.
(function () {
  'use strict';
  var bridge = window.VobbinBridge;
  var post = bridge.post;
  var button = window.VobbinElements.button;
  var settings = bridge.channel('VobbinSettings');

  var DEV_TABS = ['words', 'chat', 'preview'];
  var MIN_SCALE = 0.75;
  var MAX_SCALE = 1.5;
  // A save counts as done only once the host echoes the list back.
  var REMINDER_ECHO_WAIT_MS = 4000;

  var page = {
    tab: 'home',
    devMode: false,
    status: null,
    reminders: [],
    remindersDirty: false,
    remindersSaving: null,
    routineDirty: false,
    wordsDirty: false,
    scalePreviewed: false,
    resultTarget: 'routine-result',
    chatConfig: null
  };

  function $(id) { return document.getElementById(id); }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function text(v) { return typeof v === 'string' ? v : ''; }
  function show(element, visible) { element.hidden = !visible; }
  function setResult(id, message, ok) {
    var el = $(id);
    el.textContent = message || '';
    el.classList.toggle('error', ok === false);
  }

  // --- tabs ---
  function visibleTabs() {
    return Array.prototype.filter.call(document.querySelectorAll('#tabs button'), function (b) { return !b.hidden; });
  }
  function tabExists(tab) {
    return !!document.querySelector('section[data-tab="' + tab + '"]') && (page.devMode || DEV_TABS.indexOf(tab) < 0);
  }
  function selectTab(tab) {
    if (!tabExists(tab)) tab = 'home';
    if (page.tab === 'routine' && tab !== 'routine' && page.scalePreviewed) resetScalePreview();
    page.tab = tab;
    document.querySelectorAll('section[data-tab]').forEach(function (s) {
      s.hidden = s.getAttribute('data-tab') !== tab;
    });
    document.querySelectorAll('#tabs button').forEach(function (b) {
      var selected = b.getAttribute('data-tab') === tab;
      b.classList.toggle('selected', selected);
      b.setAttribute('aria-selected', selected ? 'true' : 'false');
    });
  }
  document.querySelectorAll('#tabs button').forEach(function (b) {
    b.addEventListener('click', function () { selectTab(b.getAttribute('data-tab')); });
  });
  // Alt+1 … Alt+6 choose the tabs in the order shown.
  document.addEventListener('keydown', function (event) {
    if (!event.altKey || event.ctrlKey || event.metaKey) return;
    var n = Number(event.key);
    if (!(n >= 1 && n <= 9)) return;
    var tabs = visibleTabs();
    if (n > tabs.length) return;
    event.preventDefault();
    selectTab(tabs[n - 1].getAttribute('data-tab'));
    var first = document.querySelector('section[data-tab="' + page.tab + '"] input, section[data-tab="' + page.tab + '"] button');
    if (first) first.focus();
  });

  function setDevMode(enabled) {
    page.devMode = enabled;
    document.querySelectorAll('#tabs button[data-dev]').forEach(function (b) { show(b, enabled); });
    if (!enabled && DEV_TABS.indexOf(page.tab) >= 0) selectTab('home');
  }

  // --- home: the pet, the sign-in, updates ---
  function describePet(status) {
    if (!isObject(status) || Object.keys(status).length === 0) return '正在连接Vobbin…';
    var name = isObject(status.config) && text(status.config.name) ? status.config.name : 'Vobbin';
    if (status.nightLocked === true) return name + '睡着了，醒来后会回复你的留言。';
    var phase = isObject(status.phase) ? text(status.phase.label) : '';
    return name + '正在陪着你' + (phase ? '（' + phase + '）' : '') + '。';
  }
  $('show-pet').addEventListener('click', function () { post({ type: 'homeShowPet' }); });
  $('hide-pet').addEventListener('click', function () { post({ type: 'homeHidePet' }); });
  $('open-demo').addEventListener('click', function () { post({ type: 'homeOpenDemo' }); });
  $('open-chat').addEventListener('click', function () { post({ type: 'homeOpenChat' }); });

  function showChatState(state) {
    if (!isObject(state)) return;
    var activated = state.cloudActivated === true;
    var nickname = text(state.userNickname);
    $('account-state').textContent = activated
      ? '已激活内测账号' + (nickname ? '，Vobbin叫你「' + nickname + '」。' : '。')
      : '输入内测邀请码，激活后就能和Vobbin聊天、接收更新。';
    show($('activate-form'), !activated);
  }
  $('activate-form').addEventListener('submit', function (event) {
    event.preventDefault();
    setResult('activate-result', '正在激活…');
    post({ type: 'homeActivate', code: $('invite-code').value });
  });
  function showActivateResult(result) {
    if (!isObject(result)) return;
    if (result.ok === true) {
      $('invite-code').value = '';
      setResult('activate-result', '激活成功，欢迎加入Vobbin内测！', true);
    } else {
      setResult('activate-result', text(result.error) || '激活失败，请稍后再试。', false);
    }
  }

  var UPDATE_TEXT = {
    checking: '正在检查更新…',
    verifying: '正在校验安装包…',
    installing: '正在安装新版本，完成后Vobbin会自动重新打开…'
  };
  function showUpdateState(u) {
    if (!isObject(u)) return;
    var status = text(u.status);
    var current = text(u.currentVersion);
    var latest = text(u.latestVersion);
    var line = text(u.error) || text(u.message) || UPDATE_TEXT[status] || '';
    if (!line) {
      if (status === 'available') line = '发现新版本 v' + latest + '。';
      else if (status === 'downloading') line = '正在下载新版本…';
      else line = current ? '当前版本 v' + current + '。' : '';
    }
    if (u.mandatory === true && latest) line += ' 这是必需的更新，更新后才能继续使用。';
    setResult('update-status', line, text(u.error) ? false : undefined);
    var downloading = status === 'downloading';
    show($('update-progress'), downloading);
    if (typeof u.progress === 'number') $('update-progress').value = Math.max(0, Math.min(100, u.progress));
    $('update-notes').textContent = text(u.notes);
    show($('update-notes'), !!latest && !!text(u.notes));
    var busy = downloading || status === 'checking' || status === 'verifying' || status === 'installing';
    $('check-update').disabled = busy;
    show($('install-update'), !!latest && (status === 'available' || status === 'error'));
    show($('browser-update'), status === 'manual_fallback' || (status === 'error' && !!latest));
    show($('quit-update'), u.mandatory === true && !!latest);
  }
  $('check-update').addEventListener('click', function () { post({ type: 'checkUpdate', manual: true }); });
  $('install-update').addEventListener('click', function () { post({ type: 'startUpdateInstall' }); });
  $('browser-update').addEventListener('click', function () { post({ type: 'openUpdateBrowser' }); });
  $('quit-update').addEventListener('click', function () { post({ type: 'quitForUpdate' }); });

  // --- routine and look: the status's config ---
  function clampScale(v) { return Math.max(MIN_SCALE, Math.min(MAX_SCALE, v)); }
  function configOf(status) { return isObject(status) && isObject(status.config) ? status.config : {}; }
  function fillRoutine(config) {
    $('cfg-name').value = text(config.name) || 'Vobbin';
    $('cfg-sleep').value = text(config.sleepAt) || '23:00';
    $('cfg-wake').value = text(config.wakeAt) || '07:00';
    var scale = typeof config.scale === 'number' ? clampScale(config.scale) : 1;
    $('cfg-scale').value = String(scale);
    $('cfg-scale-value').textContent = Math.round(scale * 100) + '%';
  }
  ['cfg-name', 'cfg-sleep', 'cfg-wake'].forEach(function (id) {
    $(id).addEventListener('input', function () { page.routineDirty = true; });
  });
  $('cfg-scale').addEventListener('input', function () {
    page.routineDirty = true;
    page.scalePreviewed = true;
    var scale = clampScale(Number($('cfg-scale').value));
    $('cfg-scale-value').textContent = Math.round(scale * 100) + '%';
    post({ type: 'previewScale', scale: scale });
  });
  function resetScalePreview() {
    page.scalePreviewed = false;
    post({ type: 'previewScale', reset: true });
  }
  $('routine-form').addEventListener('submit', function (event) {
    event.preventDefault();
    var config = {
      name: $('cfg-name').value.trim() || 'Vobbin',
      sleepAt: $('cfg-sleep').value || '23:00',
      wakeAt: $('cfg-wake').value || '07:00',
      scale: clampScale(Number($('cfg-scale').value))
    };
    page.routineDirty = false;
    page.scalePreviewed = false;
    page.resultTarget = 'routine-result';
    setResult('routine-result', '正在应用…');
    post({ type: 'applySettings', payload: { config: config } });
  });
  $('import-settings').addEventListener('click', function () {
    page.resultTarget = 'routine-result';
    page.routineDirty = false;
    page.wordsDirty = false;
    setResult('routine-result', '');
    post({ type: 'importSettings' });
  });
  $('export-settings').addEventListener('click', function () {
    page.resultTarget = 'routine-result';
    setResult('routine-result', '');
    post({ type: 'exportSettings' });
  });
  function canExport(status) { return isObject(status) && 'config' in status && 'dialogue' in status; }

  // --- words: the status's dialogue ---
  var WORDS = { greeting: 'word-greeting', goodnight: 'word-goodnight', morning: 'word-morning' };
  function fillWords(dialogue) {
    Object.keys(WORDS).forEach(function (key) { $(WORDS[key]).value = text(dialogue[key]); });
  }
  Object.keys(WORDS).forEach(function (key) {
    $(WORDS[key]).addEventListener('input', function () { page.wordsDirty = true; });
  });
  $('words-form').addEventListener('submit', function (event) {
    event.preventDefault();
    var dialogue = {};
    Object.keys(WORDS).forEach(function (key) {
      var value = $(WORDS[key]).value.trim();
      if (value) dialogue[key] = value;
    });
    page.wordsDirty = false;
    page.resultTarget = 'words-result';
    setResult('words-result', '正在应用…');
    post({ type: 'applySettings', payload: { dialogue: dialogue } });
  });

  function showStatus(status) {
    if (!isObject(status)) return;
    page.status = status;
    $('pet-state').textContent = describePet(status);
    if (!page.routineDirty) fillRoutine(configOf(status));
    if (!page.wordsDirty) fillWords(isObject(status.dialogue) ? status.dialogue : {});
    $('export-settings').disabled = !canExport(status);
  }

  // --- reminders ---
  var TIME = /^([01]\d|2[0-3]):[0-5]\d$/;
  var nextReminder = 1;
  function reminderId() { return 'r' + Date.now().toString(36) + '-' + (nextReminder++); }
  function renderReminders() {
    var list = $('reminder-list');
    list.textContent = '';
    if (page.reminders.length === 0) {
      var empty = document.createElement('li');
      empty.className = 'empty';
      empty.textContent = '还没有提醒。';
      list.appendChild(empty);
    }
    page.reminders.forEach(function (item, index) {
      var li = document.createElement('li');
      li.className = 'reminder';
      var title = field('input', '提醒什么', text(item.title), function (v) { item.title = v; });
      title.className = 'reminder-title';
      var time = field('input', '时:分', text(item.time), function (v) { item.time = v.trim(); });
      time.className = 'reminder-time';
      time.maxLength = 5;
      time.inputMode = 'numeric';
      var bubble = field('input', '到点时Vobbin说的话', text(item.bubble), function (v) { item.bubble = v; });
      bubble.className = 'reminder-bubble';
      var enabled = document.createElement('input');
      enabled.type = 'checkbox';
      enabled.checked = item.enabled !== false;
      enabled.title = '开启';
      enabled.addEventListener('change', function () { item.enabled = enabled.checked; page.remindersDirty = true; });
      var preview = button('预览', function () {
        post({ type: 'reminderPreviewBubble', item: cleanReminder(item) });
      });
      var remove = button('删除', function () {
        page.reminders.splice(index, 1);
        page.remindersDirty = true;
        renderReminders();
      });
      [enabled, title, time, bubble, preview, remove].forEach(function (el) { li.appendChild(el); });
      list.appendChild(li);
    });
  }
  function field(tag, placeholder, value, onInput) {
    var el = document.createElement(tag);
    el.placeholder = placeholder;
    el.value = value;
    el.addEventListener('input', function () {
      onInput(el.value);
      page.remindersDirty = true;
    });
    return el;
  }
  // JSON with the keys sorted at every depth, as the host writes it.
  function canonical(value) {
    if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
    if (isObject(value)) {
      return '{' + Object.keys(value).sort().map(function (k) { return JSON.stringify(k) + ':' + canonical(value[k]); }).join(',') + '}';
    }
    return JSON.stringify(value);
  }
  function cleanReminder(item) {
    var out = {};
    Object.keys(item).forEach(function (k) { out[k] = item[k]; });
    out.title = text(item.title).trim();
    out.time = text(item.time);
    out.bubble = text(item.bubble).trim();
    out.enabled = item.enabled !== false;
    if (!out.id) out.id = reminderId();
    return out;
  }
  $('add-reminder').addEventListener('click', function () {
    page.reminders.push({ id: reminderId(), title: '', time: '', bubble: '', enabled: true });
    page.remindersDirty = true;
    renderReminders();
    var titles = document.querySelectorAll('#reminder-list .reminder-title');
    if (titles.length) titles[titles.length - 1].focus();
  });
  $('save-reminders').addEventListener('click', function () {
    var items = page.reminders.map(cleanReminder).filter(function (item) { return item.title || item.bubble; });
    for (var i = 0; i < items.length; i++) {
      if (!TIME.test(items[i].time)) {
        setResult('reminders-result', '请给「' + (items[i].title || items[i].bubble) + '」填一个时间，比如 08:30。', false);
        return;
      }
    }
    setResult('reminders-result', '正在保存…');
    var expected = canonical(items);
    if (page.remindersSaving) clearTimeout(page.remindersSaving.timer);
    page.remindersSaving = {
      expected: expected,
      timer: setTimeout(function () {
        page.remindersSaving = null;
        setResult('reminders-result', '提醒没有保存成功，请稍后再试。', false);
      }, REMINDER_ECHO_WAIT_MS)
    };
    post({ type: 'remindersSave', items: items });
  });
  function showReminders(items) {
    items = Array.isArray(items) ? items.filter(isObject) : [];
    var saving = page.remindersSaving;
    if (saving && canonical(items) === saving.expected) {
      clearTimeout(saving.timer);
      page.remindersSaving = null;
      page.remindersDirty = false;
      setResult('reminders-result', '提醒已保存。', true);
    }
    if (page.remindersDirty) return;
    page.reminders = items.map(function (item) { return cleanReminder(item); });
    renderReminders();
  }

  // --- AI chat (developer mode) ---
  function fillChatConfig(config) {
    if (!isObject(config)) return;
    page.chatConfig = config;
    $('chat-base-url').value = text(config.baseUrl);
    $('chat-model').value = text(config.model);
    $('chat-thinking-off').checked = config.thinkingDisabled !== false;
    $('chat-system-prompt').value = text(config.systemPrompt);
    $('chat-api-key').value = '';
    var models = $('chat-models');
    models.textContent = '';
    (Array.isArray(config.allowedModels) ? config.allowedModels : []).forEach(function (m) {
      var option = document.createElement('option');
      option.value = text(m);
      models.appendChild(option);
    });
    var sources = { local: '本机保存的 Key', env: '环境变量 EVOLINK_API_KEY', keychain: '钥匙串（' + text(config.keychainService) + '）' };
    var source = sources[text(config.keySource)];
    $('chat-key-state').textContent = source ? '当前使用：' + source + '。留空保存不会改动它。' : '还没有 API Key。';
    $('chat-api-key').placeholder = source ? '已设置（留空不修改）' : '填写 EvoLink API Key';
  }
  function chatPayload() {
    var payload = {
      baseUrl: $('chat-base-url').value,
      model: $('chat-model').value,
      thinkingDisabled: $('chat-thinking-off').checked,
      systemPrompt: $('chat-system-prompt').value
    };
    var key = $('chat-api-key').value;
    if (key.trim()) payload.apiKey = key;
    return payload;
  }
  $('chat-form').addEventListener('submit', function (event) {
    event.preventDefault();
    setResult('chat-result', '正在保存…');
    post({ type: 'saveChatConfig', payload: chatPayload() });
  });
  $('test-chat').addEventListener('click', function () {
    setResult('chat-result', '正在测试连接…');
    post({ type: 'testChatConfig', payload: chatPayload() });
  });
  $('clear-chat-key').addEventListener('click', function () { post({ type: 'clearChatKey' }); });
  $('reset-prompt').addEventListener('click', function () {
    if (page.chatConfig) $('chat-system-prompt').value = text(page.chatConfig.defaultSystemPrompt);
  });
  function showChatConfigResult(m) {
    if (m.ok === true) {
      fillChatConfig(m.config);
      setResult('chat-result', text(m.message), true);
    } else {
      setResult('chat-result', text(m.error) || '保存失败。', false);
    }
  }
  function showChatTestResult(m) {
    if (m.ok === true) {
      var parts = ['连接成功'];
      if (text(m.model)) parts.push('模型 ' + m.model);
      if (typeof m.latencyMs === 'number') parts.push('用时 ' + m.latencyMs + ' 毫秒');
      setResult('chat-result', parts.join('，') + (text(m.reply) ? '。回复：' + m.reply : '。'), true);
    } else {
      setResult('chat-result', text(m.error) || '连接失败。', false);
    }
  }

  // --- previews on the pet (developer mode) ---
  document.querySelectorAll('section[data-tab="preview"] button[data-action]').forEach(function (b) {
    b.addEventListener('click', function () { post({ type: 'previewAction', action: b.getAttribute('data-action') }); });
  });
  $('debug-form').addEventListener('submit', function (event) {
    event.preventDefault();
    var said = $('debug-bubble').value.trim();
    if (said) post({ type: 'debug', bubble: said });
  });
  $('debug-stop').addEventListener('click', function () { post({ type: 'debug', stop: true }); });

  // --- messages from the host ---
  settings.on('devMode', function (m) { setDevMode(m.enabled === true); });
  settings.on('state', function (m) { showStatus(m.payload); });
  settings.on('status', function (m) { showStatus(m.payload); });
  settings.on('remindersState', function (m) { showReminders(m.items); });
  settings.on('homeChatState', function (m) { showChatState(m.payload); });
  settings.on('updateState', function (m) { showUpdateState(m.payload); });
  settings.on('chatConfig', function (m) { fillChatConfig(m.payload); });
  settings.on('selectTab', function (m) { if (typeof m.tab === 'string') selectTab(m.tab); });
  settings.on('homeFocus', function () {
    var target = $('activate-form').hidden ? $('open-chat') : $('invite-code');
    target.focus();
  });
  settings.on('homeActivateResult', function (m) { showActivateResult(m.payload); });
  settings.on('chatConfigResult', showChatConfigResult);
  settings.on('chatTestResult', showChatTestResult);
  settings.on('settingsResult', function (m) {
    var ok = m.ok === true;
    setResult(page.resultTarget, ok ? text(m.message) : text(m.error), ok);
  });

  selectTab('home');
  renderReminders();
  window.VobbinSettingsPage = { selectTab: selectTab, current: function () { return page.tab; } };
  post({ type: 'settingsReady' });
})();
