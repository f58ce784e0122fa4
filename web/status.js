// The status page: one table row per line, redrawn from each snapshot that
// /ws/status pushes. Rows are kept by name, so that a focused link survives
// an update.
'use strict';

(function () {
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 10000;
  const STATES = {
    serving: '● serving',
    waiting: '◌ waiting',
    failed: '✕ failed',
    stopped: '■ stopped',
  };
  const COLUMNS = ['Line', 'Definition', 'Runs', 'State', 'Last event', 'To line', 'From line', 'Clients'];

  const body = document.querySelector('#lines tbody');
  const link = document.getElementById('link');
  const updated = document.getElementById('updated');
  const none = document.getElementById('none');
  const rows = new Map();
  let retryMs = RETRY_FIRST_MS;

  function clock(ms) {
    if (!ms) return '';
    return new Date(ms).toLocaleTimeString([], { hour12: false });
  }

  function bytes(n) {
    if (n < 1024) return n + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let v = n;
    let i = -1;
    do {
      v /= 1024;
      i++;
    } while (v >= 1024 && i < units.length - 1);
    return v.toFixed(v < 10 ? 1 : 0) + ' ' + units[i];
  }

  function timeElement(ms) {
    const t = document.createElement('time');
    if (ms) {
      t.dateTime = new Date(ms).toISOString();
      t.textContent = clock(ms);
    }
    return t;
  }

  function newRow(name) {
    const tr = document.createElement('tr');
    tr.dataset.name = name;
    for (const label of COLUMNS) {
      const cell = document.createElement(label === 'Line' ? 'th' : 'td');
      if (label === 'Line') cell.scope = 'row';
      cell.dataset.label = label;
      tr.appendChild(cell);
    }
    const a = document.createElement('a');
    a.href = '/console/' + encodeURIComponent(name);
    a.textContent = name;
    a.setAttribute('aria-label', 'console of ' + name);
    tr.cells[0].appendChild(a);
    return tr;
  }

  function setText(cell, text) {
    if (cell.textContent !== text) cell.textContent = text;
  }

  function fillState(cell, state) {
    const shown = STATES[state] || state;
    if (cell.dataset.state === state) return;
    cell.dataset.state = state;
    cell.textContent = '';
    const badge = document.createElement('span');
    badge.className = 'state state-' + (STATES[state] ? state : 'other');
    badge.textContent = shown;
    cell.appendChild(badge);
  }

  function fillEvent(cell, line) {
    const key = line.event + '\n' + line.eventTime;
    if (cell.dataset.key === key) return;
    cell.dataset.key = key;
    cell.textContent = '';
    if (line.eventTime) {
      cell.appendChild(timeElement(line.eventTime));
      cell.appendChild(document.createTextNode(' '));
    }
    cell.appendChild(document.createTextNode(line.event || ''));
  }

  function fillClients(cell, clients) {
    const key = JSON.stringify(clients);
    if (cell.dataset.key === key) return;
    cell.dataset.key = key;
    cell.textContent = '';
    if (!clients.length) {
      cell.textContent = 'none';
      return;
    }
    const list = document.createElement('ul');
    list.className = 'clients';
    for (const c of clients) {
      const item = document.createElement('li');
      item.append(c.address + ' (' + c.kind + ') since ', timeElement(c.since),
        ', to line ' + bytes(c.toLine) + ', from line ' + bytes(c.fromLine));
      list.appendChild(item);
    }
    cell.appendChild(list);
  }

  function fillRow(tr, line) {
    const cells = tr.cells;
    setText(cells[1], line.def);
    setText(cells[2], line.runs);
    fillState(cells[3], line.state);
    fillEvent(cells[4], line);
    setText(cells[5], bytes(line.toLine));
    setText(cells[6], bytes(line.fromLine));
    fillClients(cells[7], line.clients || []);
  }

  function show(snapshot) {
    const seen = new Set();
    let at = null;
    for (const line of snapshot.lines) {
      seen.add(line.name);
      let tr = rows.get(line.name);
      if (!tr) {
        tr = newRow(line.name);
        rows.set(line.name, tr);
      }
      fillRow(tr, line);
      // In the snapshot's order, moving a row only when it is out of place.
      const want = at ? at.nextSibling : body.firstChild;
      if (want !== tr) body.insertBefore(tr, want);
      at = tr;
    }
    for (const [name, tr] of rows) {
      if (!seen.has(name)) {
        tr.remove();
        rows.delete(name);
      }
    }
    none.hidden = snapshot.lines.length > 0;
    setText(updated, 'Lines at ' + clock(snapshot.time));
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(scheme + '//' + location.host + '/ws/status');
    ws.onopen = function () {
      retryMs = RETRY_FIRST_MS;
      link.textContent = 'Live';
      link.className = 'link link-up';
      document.body.classList.remove('stale');
    };
    ws.onmessage = function (e) {
      if (typeof e.data !== 'string') return;
      try {
        show(JSON.parse(e.data));
      } catch (err) {
        console.warn('status: snapshot not understood:', err.message);
      }
    };
    ws.onclose = function () {
      const wait = retryMs;
      retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
      link.textContent = 'Disconnected: retrying in ' + Math.ceil(wait / 1000) + ' s';
      link.className = 'link link-down';
      document.body.classList.add('stale');
      setTimeout(connect, wait);
    };
  }

  connect();
})();
