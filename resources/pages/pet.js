// The pet page: keeps the companion state and the cat's daily rhythm, draws
// the cat and talks to the host through the VobbinHost channel.
(function () {
  'use strict';
  var bridge = window.VobbinBridge;
  var host = bridge.channel('VobbinHost');
  var post = bridge.post;

  var DEFAULT_CONFIG = { name: 'Vobbin', sleepAt: '23:00', wakeAt: '07:00', scale: 1 };
  var DEFAULT_DIALOGUE = { greeting: '喵～我在这里陪你。', goodnight: '困了，明天见～', morning: '早上好！' };

  var state = {
    config: Object.assign({}, DEFAULT_CONFIG),
    dialogue: Object.assign({}, DEFAULT_DIALOGUE),
    life: { bornAt: Date.now(), lastSeenAt: Date.now(), visits: 0 },
    reminders: [],
    devMode: false,
    roamEnabled: true,
    quietToday: false,
    hidden: false,
    suspended: false,
    nightLocked: false,
    sleepSinceAt: 0,
    sleepWakeAt: 0,
    booted: false
  };

  // Page timers run by the host: one per channel, the newest token wins.
  var timerTokens = {};
  var timerActions = {};
  var nextToken = 1;
  function schedule(channel, delayMs, action) {
    var token = nextToken++;
    timerTokens[channel] = token;
    timerActions[channel] = action;
    post({ type: 'schedule', channel: channel, token: token, delayMs: delayMs });
  }
  function cancelTimer(channel) {
    delete timerTokens[channel];
    delete timerActions[channel];
    post({ type: 'cancelTimer', channel: channel });
  }
  host.on('timer', function (m) {
    if (timerTokens[m.channel] !== m.token) return;
    var action = timerActions[m.channel];
    delete timerTokens[m.channel];
    delete timerActions[m.channel];
    if (action) action();
  });

  // --- drawing ---
  var bubble = document.getElementById('bubble');
  var eyes = document.getElementById('eyes');

  function say(text, ms) {
    if (state.quietToday && !state.devMode) return;
    bubble.textContent = text;
    bubble.hidden = false;
    placeBubble();
    reportBubble();
    schedule('bubble', ms || 4000, function () {
      bubble.hidden = true;
      reportBubble();
    });
  }
  function rectOf(element) {
    var r = element.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  function reportBubble() {
    post({ type: 'bubbleVisibility', visible: !bubble.hidden, rect: rectOf(bubble) });
  }

  // The cat plays frame packs: one image whose source is swapped at the
  // pack's rate through the host's "animation" timer, so nothing is drawn
  // while the host holds the page's timers (hidden or suspended). Until the
  // first frame loads, a placeholder cat blinks instead.
  //
  // A resting pack is a row of small moves of `move` frames, each starting on
  // the same rest pose: the cat holds still on a move's first frame for a
  // while, plays the move, and rests again on the next one's first frame.
  // Without a GPU every swap costs the engine a few milliseconds, so a cat
  // that never stops costs about a tenth of a core; resting keeps it near a
  // fortieth, and a resting cat does sit mostly still.
  var FRAME_MS = 83;  // 12 frames a second
  var PACKS = {
    idle: { dir: 'idle-frames/', count: 240, move: 8, restMs: [7000, 13000],
            name: function (i) { return 'quiet-' + pad(i, 3); } },
    sleep: { dir: 'bed-preview-20261108-frames/', count: 100, move: 20, restMs: [15000, 30000],
             name: function (i) { return pad(i, 6); } }
  };
  var frameImage = document.getElementById('frame');
  var placeholder = document.getElementById('placeholder');
  var framesReady = false;
  var framePack = null;
  var frameIndex = 0;
  var animating = false;

  function pad(n, width) {
    var text = String(n);
    while (text.length < width) text = '0' + text;
    return text;
  }
  function frameBase() { return typeof window.VobbinFrameBase === 'string' ? window.VobbinFrameBase : ''; }
  function frameExt() { return typeof window.VobbinFrameExt === 'string' ? window.VobbinFrameExt : '.png'; }
  function frameUrl(pack, i) { return frameBase() + pack.dir + pack.name(i) + frameExt(); }
  function currentPack() {
    if (preview.pack) return PACKS[preview.pack];
    return state.nightLocked ? PACKS.sleep : PACKS.idle;
  }
  function restDelay(pack) {
    return pack.restMs[0] + Math.floor(Math.random() * (pack.restMs[1] - pack.restMs[0]));
  }

  function probeFrames() {
    var probe = new Image();
    probe.onload = function () {
      framesReady = true;
      // The placeholder gives way once the first frame has its picture.
      frameImage.onload = function () {
        frameImage.onload = null;
        placeholder.style.display = 'none';
        frameImage.hidden = false;
      };
      framePack = currentPack();
      frameIndex = 0;
      showFrame(framePack, frameIndex);
      animating = active();
      if (animating) schedule('animation', restDelay(framePack), step);
    };
    probe.onerror = function () {
      // The data copy may still be seeding; look again a little later.
      if (!framesReady) schedule('runTransition', 5000, probeFrames);
    };
    probe.src = frameUrl(PACKS.idle, 0);
  }

  // The next frame is loaded one swap ahead, so a swap never waits on a load.
  var ahead = null;
  function showFrame(pack, i) {
    frameImage.src = frameUrl(pack, i);
    ahead = new Image();
    ahead.src = frameUrl(pack, (i + 1) % pack.count);
  }

  function active() { return !state.hidden && !state.suspended; }
  function step() {
    if (!active()) { animating = false; return; }
    animating = true;
    if (framesReady) {
      var pack = currentPack();
      if (tracking.shown >= 0) {
        // The head follows the pointer: the rest goes on, the moves wait.
        schedule('animation', restDelay(pack), step);
        return;
      }
      if (pack !== framePack) {
        // Night fell or ended: the new pack starts on its rest pose.
        framePack = pack;
        frameIndex = 0;
      } else {
        frameIndex = (frameIndex + 1) % pack.count;
      }
      showFrame(pack, frameIndex);
      schedule('animation', frameIndex % pack.move === 0 ? restDelay(pack) : FRAME_MS, step);
      return;
    }
    var closedFor = state.nightLocked ? 2600 : 140;
    eyes.classList.add('blink');
    schedule('animation', closedFor, function () {
      eyes.classList.remove('blink');
      schedule('animation', 2600 + Math.floor(Math.random() * 2400), step);
    });
  }
  // Ends the rest at once: the next move starts now.
  function move() {
    if (framesReady && active() && frameIndex % framePack.move === 0) step();
  }
  // Night falls or ends at once, not after the rest.
  function followRhythm() {
    if (framesReady && active() && framePack !== currentPack()) step();
  }
  function ensureAnimating() { if (!animating && active()) step(); }

  // --- the daily rhythm ---
  function minutesOf(text, fallback) {
    var m = /^(\d{1,2}):(\d{2})$/.exec(String(text || ''));
    if (!m) return fallback;
    var h = Number(m[1]), min = Number(m[2]);
    if (h > 23 || min > 59) return fallback;
    return h * 60 + min;
  }
  // The sleep window around `now`: the last start of sleep and the wake that follows it.
  function sleepWindow(now) {
    var sleepMin = minutesOf(state.config.sleepAt, 23 * 60);
    var wakeMin = minutesOf(state.config.wakeAt, 7 * 60);
    var day = new Date(now);
    day.setHours(0, 0, 0, 0);
    var best = null;
    for (var offset = -1; offset <= 0; offset++) {
      var start = new Date(day.getTime());
      start.setDate(start.getDate() + offset);
      start.setHours(0, sleepMin, 0, 0);
      var wake = new Date(start.getTime());
      if (wakeMin <= sleepMin) wake.setDate(wake.getDate() + 1);
      wake.setHours(0, wakeMin, 0, 0);
      if (start.getTime() <= now) best = { since: start.getTime(), wake: wake.getTime() };
    }
    return best || { since: 0, wake: 0 };
  }
  function updateRhythm(now) {
    var w = sleepWindow(now);
    var locked = w.since <= now && now < w.wake;
    var changed = locked !== state.nightLocked || w.since !== state.sleepSinceAt;
    state.nightLocked = locked;
    state.sleepSinceAt = w.since;
    state.sleepWakeAt = w.wake;
    return changed;
  }

  function statusPayload() {
    return {
      postureState: state.nightLocked ? 'sleep' : 'stand',
      liveActivity: state.nightLocked ? 'sleeping' : 'idle',
      phase: { label: state.nightLocked ? '夜间休息' : '白天陪伴' },
      nightLocked: state.nightLocked,
      sleepSinceAt: state.sleepSinceAt,
      sleepWakeAt: state.sleepWakeAt,
      quietToday: state.quietToday,
      roamEnabled: state.roamEnabled,
      remindersCount: state.reminders.length,
      config: state.config,
      dialogue: state.dialogue
    };
  }
  function sendStatus() { post({ type: 'status', payload: statusPayload() }); }

  function companionDocument() {
    return { schemaVersion: 1, config: state.config, dialogue: state.dialogue, life: state.life };
  }
  function save() { post({ type: 'save', payload: companionDocument() }); }

  function isCompanion(doc) {
    return doc && doc.schemaVersion === 1 && doc.config && typeof doc.config === 'object' &&
      !Array.isArray(doc.config) && doc.life && typeof doc.life === 'object' && !Array.isArray(doc.life);
  }

  // --- messages from the host ---
  host.on('bootstrap', function (m) {
    var candidates = Array.isArray(m.candidates) ? m.candidates : [];
    for (var i = 0; i < candidates.length; i++) {
      if (isCompanion(candidates[i])) {
        state.config = Object.assign({}, DEFAULT_CONFIG, candidates[i].config);
        if (candidates[i].dialogue && typeof candidates[i].dialogue === 'object') {
          state.dialogue = Object.assign({}, DEFAULT_DIALOGUE, candidates[i].dialogue);
        }
        state.life = Object.assign({}, state.life, candidates[i].life);
        post({ type: 'acceptedStore', index: i });
        break;
      }
    }
    state.life.visits = (Number(state.life.visits) || 0) + 1;
    state.life.lastSeenAt = Date.now();
    updateRhythm(Date.now());
    save();
    sendStatus();
    if (!state.booted) {
      state.booted = true;
      schedule('launch', 1200, function () {
        say(state.nightLocked ? state.dialogue.goodnight : state.dialogue.greeting, 4000);
      });
    }
    applyScale(state.config.scale);
    probeFrames();
    ensureAnimating();
  });
  host.on('remindersState', function (m) { state.reminders = Array.isArray(m.items) ? m.items : []; });
  host.on('devMode', function (m) { state.devMode = m.enabled === true; });
  host.on('roamEnabled', function (m) { state.roamEnabled = m.enabled === true; });
  host.on('saveError', function () { say('保存失败了，稍后再试试。', 3000); });
  host.on('getStatus', sendStatus);
  host.on('quiet', function (m) {
    state.quietToday = m.today === true;
    sendStatus();
  });
  host.on('unmute', function () {
    state.quietToday = false;
    sendStatus();
  });
  host.on('openDemo', function () { say('看我的新动作！', 3000); });
  host.on('tick', function (m) {
    var s = m.snapshot || {};
    state.hidden = s.hidden === true;
    state.suspended = s.suspended === true;
    if (typeof s.now === 'number' && updateRhythm(s.now)) {
      sendStatus();
      followRhythm();
    }
    if (!active()) animating = false;
    if (s.resumed === true || active()) ensureAnimating();
  });


  // --- serving the settings and chat pages ---
  // What the cat is doing, in words for the chat: asked by the host before
  // every chat turn.
  var preview = { pack: null };
  function liveActivity() {
    if (preview.pack) return '正在给你表演新动作';
    if (state.hidden) return '暂时躲起来休息了';
    if (state.nightLocked) return '正窝在小窝里睡觉';
    if (!bubble.hidden) return '正在冒着气泡跟你说话';
    if (framesReady && framePack && frameIndex % framePack.move !== 0) return '在桌面上伸伸懒腰、东张西望';
    return '安静地坐在你的桌面上陪着你';
  }
  window.__vobbin = window.__vobbin || {};
  window.__vobbin.liveActivity = liveActivity;

  // The configuration members this page knows, each of its kind: a member
  // of another kind refuses the whole payload, unknown members are left out.
  var SCALE_RANGE = [0.75, 1.5];
  var TEXT_LIMITS = { name: 20, greeting: 200, goodnight: 200, morning: 200 };
  function cut(text, limit) { return Array.from(text).slice(0, limit).join(''); }
  function isPlainObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function readConfig(input, into) {
    if (input === undefined) return true;
    if (!isPlainObject(input)) return false;
    if ('name' in input) {
      if (typeof input.name !== 'string') return false;
      var name = cut(input.name.trim(), TEXT_LIMITS.name);
      into.name = name || DEFAULT_CONFIG.name;
    }
    var times = ['sleepAt', 'wakeAt'];
    for (var i = 0; i < times.length; i++) {
      var key = times[i];
      if (!(key in input)) continue;
      var minutes = minutesOf(input[key], -1);
      if (minutes < 0) return false;
      into[key] = pad(Math.floor(minutes / 60), 2) + ':' + pad(minutes % 60, 2);
    }
    if ('scale' in input) {
      if (typeof input.scale !== 'number' || !isFinite(input.scale)) return false;
      into.scale = Math.max(SCALE_RANGE[0], Math.min(SCALE_RANGE[1], input.scale));
    }
    return true;
  }
  function readDialogue(input, into) {
    if (input === undefined) return true;
    if (!isPlainObject(input)) return false;
    var keys = Object.keys(DEFAULT_DIALOGUE);
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i];
      if (!(key in input)) continue;
      if (typeof input[key] !== 'string') return false;
      into[key] = cut(input[key].trim(), TEXT_LIMITS[key]) || DEFAULT_DIALOGUE[key];
    }
    return true;
  }
  host.on('applySettings', function (m) {
    var payload = isPlainObject(m.payload) ? m.payload : {};
    var config = Object.assign({}, state.config);
    var dialogue = Object.assign({}, state.dialogue);
    var usable = ('config' in payload || 'dialogue' in payload) &&
      readConfig(payload.config, config) && readDialogue(payload.dialogue, dialogue);
    if (!usable) {
      settingsResult({ type: 'settingsResult', ok: false, error: '配置内容无法识别，没有做任何修改。' });
      return;
    }
    state.config = config;
    state.dialogue = dialogue;
    applyScale(state.config.scale);
    updateRhythm(Date.now());
    save();
    sendStatus();
    followRhythm();
    settingsResult({ type: 'settingsResult', ok: true, message: 'schemaVersion' in payload ? '配置已导入。' : '配置已应用。' });
  });
  // The host hands it to the settings page; the last one stays readable for the self-test.
  var lastSettingsResult = null;
  function settingsResult(result) {
    lastSettingsResult = result;
    post(result);
  }

  // Previews started from the settings page; the host resets them when the
  // settings window closes.
  function showBubble(text, ms) {
    bubble.textContent = text;
    bubble.hidden = false;
    reportBubble();
    schedule('bubble', ms, function () {
      bubble.hidden = true;
      reportBubble();
    });
  }
  host.on('reminderPreview', function (m) {
    var item = isPlainObject(m.item) ? m.item : {};
    var text = typeof item.bubble === 'string' && item.bubble.trim() ? item.bubble
      : typeof item.title === 'string' && item.title.trim() ? '该' + item.title.trim() + '啦！' : '';
    if (text) showBubble(cut(text, 140), 5000);
  });
  var PREVIEW_MS = 6000;
  function endPreview() {
    if (!preview.pack) return;
    preview.pack = null;
    followRhythm();
  }
  host.on('previewAction', function (m) {
    var action = typeof m.action === 'string' ? m.action : '';
    if (PACKS[action]) {
      preview.pack = action;
      if (framesReady && active()) {
        if (framePack !== currentPack()) step();
        schedule('runTransition', PREVIEW_MS, endPreview);
      } else {
        preview.pack = null;
      }
    } else if (typeof state.dialogue[action] === 'string') {
      showBubble(state.dialogue[action], 4000);
    }
  });
  host.on('debug', function (m) {
    if (m.stop === true) {
      endPreview();
      applyScale(state.config.scale);
      return;
    }
    if (typeof m.bubble === 'string' && m.bubble.trim()) showBubble(cut(m.bubble.trim(), 140), 4000);
  });


  // --- size and layout ---
  // The host sizes the panel for the scale; the canvas hangs 194 below its
  // top, centred, and the page reports where the cat is drawn.
  var canvas = document.getElementById('canvas');
  var CANVAS_TOP = 194;
  var scale = 1;
  function clampScale(value) {
    var n = Number(value);
    if (!isFinite(n)) return 1;
    return Math.min(1.5, Math.max(0.75, n));
  }
  function applyScale(value) {
    var next = clampScale(value);
    if (scaleSent && next === scale) return;
    scale = next;
    scaleSent = true;
    post({ type: 'resizePet', scale: scale });
    layout();
  }
  var scaleSent = false;
  function layout() {
    var w = 144 * scale, h = 156 * scale;
    canvas.style.left = ((window.innerWidth - w) / 2) + 'px';
    canvas.style.top = CANVAS_TOP + 'px';
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
    placeBubble();
    post({ type: 'subjectBounds', viewportWidth: window.innerWidth, viewportHeight: window.innerHeight,
           rect: rectOf(canvas) });
    if (!bubble.hidden) reportBubble();
    if (wheel.open) placeWheel();
  }
  function placeBubble() {
    var c = canvas.getBoundingClientRect();
    var b = bubble.getBoundingClientRect();
    bubble.style.left = Math.max(4, c.left + c.width / 2 - b.width / 2) + 'px';
    bubble.style.top = Math.max(4, c.top - b.height - 6) + 'px';
  }
  window.addEventListener('resize', layout);
  host.on('previewScale', function (m) {
    applyScale(m.reset === true ? state.config.scale : m.scale);
  });

  // --- the pointer: the host owns every press and tells the page ---
  var SAYINGS = ['喵？', '摸摸头～', '今天也要开心哦！', '我在呢。', '嘿嘿～'];
  host.on('petClick', function () {
    if (wheel.open) return;
    say(SAYINGS[Math.floor(Math.random() * SAYINGS.length)], 2500);
  });
  host.on('dragStart', function (m) {
    canvas.classList.add('dragging');
    if (m.direction) face(m.direction);
  });
  host.on('dragMove', function (m) { if (m.direction) face(m.direction); });
  host.on('dragEnd', function () { canvas.classList.remove('dragging'); });
  function face(direction) { canvas.classList.toggle('left', direction === 'left'); }

  // --- the menu wheel ---
  // Opened by the host's context menu; its buttons are clicked by the host's
  // script click (the page never sees the press itself).
  var wheelElement = document.getElementById('wheel');
  var wheelButtons = wheelElement.querySelectorAll('button');
  var wheel = { open: false, session: 0 };
  function openWheel() {
    wheel.session += 1;
    wheel.open = true;
    endTracking();
    wheelElement.hidden = false;
    wheelElement.classList.add('placing');
    post({ type: 'wheelVisibility', visible: true, session: wheel.session });
    // The panel grows for the wheel; its geometry follows the new size.
    window.requestAnimationFrame(placeWheel);
  }
  function closeWheel() {
    if (!wheel.open) return;
    wheel.open = false;
    wheelElement.hidden = true;
    post({ type: 'wheelVisibility', visible: false, session: wheel.session });
  }
  function placeWheel() {
    if (!wheel.open) return;
    var c = canvas.getBoundingClientRect();
    var cx = c.left + c.width / 2, cy = c.top + c.height / 2;
    var radius = Math.max(c.width, c.height) / 2 + 56;
    var n = wheelButtons.length;
    var extent = { left: cx, top: cy, right: cx, bottom: cy };
    var rects = [];
    for (var i = 0; i < n; i++) {
      var angle = -Math.PI / 2 + (2 * Math.PI * i) / n;
      var button = wheelButtons[i];
      var bw = button.offsetWidth, bh = button.offsetHeight;
      var left = cx + radius * Math.cos(angle) - bw / 2;
      var top = cy + radius * Math.sin(angle) - bh / 2;
      button.style.left = left + 'px';
      button.style.top = top + 'px';
      rects.push({ left: left, top: top, width: bw, height: bh });
      extent.left = Math.min(extent.left, left);
      extent.top = Math.min(extent.top, top);
      extent.right = Math.max(extent.right, left + bw);
      extent.bottom = Math.max(extent.bottom, top + bh);
    }
    post({
      type: 'wheelGeometry', session: wheel.session,
      viewportWidth: window.innerWidth, viewportHeight: window.innerHeight,
      extent: { left: extent.left, top: extent.top, width: extent.right - extent.left, height: extent.bottom - extent.top },
      subject: rectOf(canvas), rects: rects.slice(0, 8)
    });
  }
  host.on('wheelPositioned', function (m) {
    if (wheel.open && m.session === wheel.session) wheelElement.classList.remove('placing');
  });
  host.on('petContextMenu', function () {
    if (wheel.open) closeWheel(); else openWheel();
  });
  var WHEEL_ACTIONS = {
    chat: function () { post({ type: 'openChat' }); },
    settings: function () { post({ type: 'settings' }); },
    quiet: function () { post({ type: 'quiet', today: true }); },
    hide: function () { post({ type: 'hide' }); },
    quit: function () { post({ type: 'quit' }); },
    close: function () {}
  };
  Array.prototype.forEach.call(wheelButtons, function (button) {
    button.addEventListener('click', function () {
      closeWheel();
      var action = WHEEL_ACTIONS[button.getAttribute('data-action')];
      if (action) action();
    });
  });

  // --- the head follows a nearby pointer ---
  // The host sends the pointer's offset from the cat's head; the cat looks
  // with a frame of the head-tracking grid (15 x 15, the middle one ahead),
  // at most one swap a frame time. An offset that comes less than one host
  // step (1/60 s) early is shown at once: the host sends offsets on that step,
  // and a timer for the rest of the frame time would cost two more messages
  // for a difference the head never shows.
  var HEAD_TRACK = { dir: 'head-track-stand-20261204-frames/', columns: 15, rows: 15, reach: 120 };
  var HOST_STEP_MS = 17;
  var tracking = { target: -1, shown: -1, lastSwapAt: 0, pending: false };
  function headCell(dx, dy) {
    function axis(v, cells) {
      var half = (cells - 1) / 2;
      return Math.round(Math.max(-1, Math.min(1, v / HEAD_TRACK.reach)) * half) + half;
    }
    return axis(dy, HEAD_TRACK.rows) * HEAD_TRACK.columns + axis(dx, HEAD_TRACK.columns);
  }
  function canTrack() { return framesReady && active() && !state.nightLocked && !wheel.open && !canvas.classList.contains('dragging'); }
  function swapHead() {
    tracking.pending = false;
    if (tracking.target < 0 || !canTrack()) return;
    if (tracking.target === tracking.shown) return;
    tracking.shown = tracking.target;
    tracking.lastSwapAt = Date.now();
    window.VobbinPet.headTrackSwaps += 1;
    frameImage.src = frameBase() + HEAD_TRACK.dir + pad(tracking.shown, 4) + frameExt();
  }
  function endTracking() {
    tracking.target = -1;
    if (tracking.pending) { cancelTimer('headTrack'); tracking.pending = false; }
    if (tracking.shown < 0) return;
    tracking.shown = -1;
    if (framesReady && framePack) showFrame(framePack, frameIndex);
  }
  host.on('cursorTrack', function (m) {
    if (m.active !== true || typeof m.dx !== 'number' || typeof m.dy !== 'number') { endTracking(); return; }
    if (!canTrack()) return;
    tracking.target = headCell(m.dx, m.dy);
    if (tracking.pending) return;
    var wait = FRAME_MS - (Date.now() - tracking.lastSwapAt);
    if (wait <= HOST_STEP_MS) { swapHead(); return; }
    tracking.pending = true;
    schedule('headTrack', wait, swapHead);
  });

  // --- walks: the host moves the panel, the page plays the walk ---
  // Every roamStop is answered with roamStopped once its stop has played,
  // also for a walk this page never showed: the host may keep the panel out
  // of sight until then.
  (function walks() {
    var STOP_MS = 320;
    var canvas = document.getElementById('canvas');
    var shown = null;  // the walk being played: { sequence, direction }
    var owedStops = [];
    function isSequence(v) { return typeof v === 'number' && v >= 0 && Math.floor(v) === v; }
    function endWalk() {
      if (!shown) return;
      shown = null;
      canvas.style.transform = '';
    }
    function answerStops() {
      var owed = owedStops;
      owedStops = [];
      endWalk();
      for (var i = 0; i < owed.length; i++) post({ type: 'roamStopped', sequence: owed[i] });
    }
    function readyAgain() {
      if (state.roamEnabled && active()) post({ type: 'roamReady' });
    }
    host.on('roamStart', function (m) {
      if (!isSequence(m.sequence)) return;
      endWalk();
      // Unacknowledged, the host gives the walk up by itself.
      if (!state.roamEnabled || !active()) return;
      shown = { sequence: m.sequence, direction: m.direction === 'left' ? 'left' : 'right' };
      // The cat is drawn facing right. The panel's motion is the walk: no
      // frames are played for it (each swap costs both processes).
      canvas.style.transform = shown.direction === 'left' ? 'scaleX(-1)' : '';
      post({ type: 'roamAck', sequence: m.sequence });
    });
    host.on('roamStop', function (m) {
      if (!isSequence(m.sequence)) return;
      owedStops.push(m.sequence);
      // One timer answers every stop owed so far.
      schedule('roamStop', m.immediate === true ? 0 : STOP_MS, answerStops);
    });
    host.on('roamNowRequest', function () {
      if (state.roamEnabled && active()) post({ type: 'roamReady', now: true });
    });
    // What other messages mean for a walk: they keep their own handlers.
    var receive = host.receive;
    host.receive = function (m) {
      receive(m);
      if (!m || typeof m.type !== 'string') return;
      switch (m.type) {
        case 'roamEnabled':
          if (m.enabled !== true) endWalk();
          break;
        case 'dragStart':
          endWalk();
          break;
        case 'dragEnd':
        case 'petClick':
          readyAgain();
          break;
        case 'petContextMenu':
        case 'openDemo':
          endWalk();
          readyAgain();
          break;
        case 'tick': {
          var s = m.snapshot || {};
          if (!active()) endWalk();
          if (s.resumed === true) {
            // A stop timer cancelled while away is answered now.
            if (owedStops.length) answerStops();
            readyAgain();
          }
          break;
        }
      }
    };
  })();


  window.VobbinPet = { state: state, schedule: schedule, cancelTimer: cancelTimer, say: say, move: move, readyPostedAt: 0,
                       headTrackSwaps: 0, wheel: wheel, layout: layout };
  window.VobbinPet.lastSettingsResult = function () { return lastSettingsResult; };

  window.VobbinPet.readyPostedAt = Date.now();
  post({ type: 'ready' });
})();
