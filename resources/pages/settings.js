// The settings page: shows the companion state and selects tabs on request.
(function () {
  'use strict';
  var bridge = window.VobbinBridge;
  var settings = bridge.channel('VobbinSettings');
  var current = 'home';

  function selectTab(tab) {
    current = tab;
    document.querySelectorAll('section[data-tab]').forEach(function (s) {
      s.hidden = s.getAttribute('data-tab') !== tab;
    });
  }
  document.querySelectorAll('#tabs button').forEach(function (b) {
    b.addEventListener('click', function () { selectTab(b.getAttribute('data-tab')); });
  });

  function showStatus(status) {
    if (!status) return;
    document.getElementById('home-status').textContent = status.nightLocked ? 'Vobbin 正在休息。' : 'Vobbin 正在陪伴你。';
    var config = status.config || {};
    document.getElementById('routine-status').textContent =
      '睡觉时间 ' + (config.sleepAt || '23:00') + '，起床时间 ' + (config.wakeAt || '07:00');
  }
  settings.on('selectTab', function (m) { if (typeof m.tab === 'string') selectTab(m.tab); });
  settings.on('state', function (m) { showStatus(m.payload); });
  settings.on('status', function (m) { showStatus(m.payload); });
  settings.on('remindersState', function (m) {
    var list = document.getElementById('reminders');
    list.textContent = '';
    (Array.isArray(m.items) ? m.items : []).forEach(function (item) {
      var li = document.createElement('li');
      li.textContent = String(item.title || item.text || '');
      list.appendChild(li);
    });
  });

  window.VobbinSettingsPage = { selectTab: selectTab, current: function () { return current; } };
  bridge.post({ type: 'settingsReady' });
})();
