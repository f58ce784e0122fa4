// A line's console: the bytes of /ws/console/<NAME> both ways, binary
// frames, drawn by xterm.js. The first text frame says who we are to the
// line; a read-only console sends nothing.
'use strict';

(function () {
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 10000;

  const link = document.getElementById('link');
  const runs = document.getElementById('runs');
  const access = document.getElementById('access');
  const box = document.getElementById('terminal');
  const encoder = new TextEncoder();

  const segments = location.pathname.split('/');
  const name = decodeURIComponent(segments[segments.length - 1] || '');
  document.getElementById('title').textContent = 'Console of ' + name;
  document.title = 'tqser: ' + name;
  box.setAttribute('aria-label', 'terminal of line ' + name);

  const term = new Terminal({
    rendererType: 'dom',
    screenReaderMode: true,
    cols: 80,
    rows: 24,
    disableStdin: true,
  });
  term.open(box);

  let ws = null;
  let writable = false;
  let decoder = null;
  let retryMs = RETRY_FIRST_MS;

  function setAccess(mode) {
    writable = mode === 'rw';
    term.setOption('disableStdin', !writable);
    access.textContent = writable ? 'read and write' : 'read-only: your keys reach nothing';
    access.className = writable ? '' : 'read-only';
  }

  function hello(text) {
    let h;
    try {
      h = JSON.parse(text);
    } catch (err) {
      console.warn('console: greeting not understood:', err.message);
      return;
    }
    runs.textContent = h.runs || '';
    setAccess(h.access);
  }

  term.on('data', function (data) {
    if (writable && ws && ws.readyState === WebSocket.OPEN) ws.send(encoder.encode(data));
  });

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    ws = new WebSocket(scheme + '//' + location.host + '/ws/console/' + encodeURIComponent(name));
    ws.binaryType = 'arraybuffer';
    // One decoder per connection: a character split across frames is kept.
    decoder = new TextDecoder('utf-8');
    ws.onopen = function () {
      retryMs = RETRY_FIRST_MS;
      link.textContent = 'Connected';
      link.className = 'link link-up';
    };
    ws.onmessage = function (e) {
      if (typeof e.data === 'string') hello(e.data);
      else term.write(decoder.decode(new Uint8Array(e.data), { stream: true }));
    };
    ws.onclose = function () {
      writable = false;
      term.setOption('disableStdin', true);
      const wait = retryMs;
      retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
      link.textContent = 'Disconnected: retrying in ' + Math.ceil(wait / 1000) + ' s';
      link.className = 'link link-down';
      setTimeout(connect, wait);
    };
  }

  connect();
})();
