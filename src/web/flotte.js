// The fleet view: every device of /flotte.json as a marker on the map and a
// row of the table, kept current by the live stream (/live), or by fetching
// the data anew every 10 s where the stream cannot be had. Markers are drawn
// on one canvas, so that a thousand devices stay smooth; the state shows by
// colour and by shape alike. Every text from the data goes in as textContent.
(function () {
  'use strict';

  var box = document.getElementById('map');
  var summary = document.getElementById('summary');
  var table = document.getElementById('devices');
  var empty = document.getElementById('empty');
  if (!box || !summary || !table || typeof L === 'undefined') return;
  var tbody = table.tBodies[0];

  var POLL_MS = 10000;       // the data fetched anew while there is no live stream
  var LIVE_RETRY_MS = 60000; // a refused stream asked for again
  var RECHECK_MS = 30000;    // ages and the offline state looked at again
  var EVENT_SHOWN_MS = 5 * 60000; // a device's newest live event stays beside its state
  var MAX_LABELS = 60;       // names on the map at most, and only when no more devices are in view
  var RADIUS = 9;            // a marker's size in pixels

  // The states as the server names them, and the symbol of each.
  var KINDS = { 'fährt': 'driving', 'steht': 'standing', 'geparkt': 'parked', 'kein GPS-Fix': 'nofix', 'offline': 'offline' };
  var ORDER = ['fährt', 'steht', 'geparkt', 'kein GPS-Fix', 'offline'];
  var PLURAL = { 'fährt': 'fahren', 'steht': 'stehen', 'geparkt': 'geparkt', 'kein GPS-Fix': 'ohne GPS-Fix', 'offline': 'offline' };

  var devices = {};          // by IMEI
  var offlineMinutes = 30;
  var clockOffset = 0;       // the server's clock minus this browser's
  var today = '';            // the server's local date, for the route links
  var truncated = false;
  var maxDevices = 0;
  var live = false;
  var pollTimer = null;
  var fitted = false;

  function serverNow() {
    return Date.now() + clockOffset;
  }

  // Colours ----------------------------------------------------------------

  var colors = {};
  function readColors() {
    var style = getComputedStyle(document.documentElement);
    ['driving', 'standing', 'parked', 'grey', 'outline'].forEach(function (name) {
      colors[name] = style.getPropertyValue('--' + name).trim();
    });
  }
  readColors();

  // The map -----------------------------------------------------------------

  var map = L.map(box, { zoomControl: true, attributionControl: true, preferCanvas: true });
  L.control.scale({ imperial: false }).addTo(map);
  if (box.dataset.tiles) {
    L.tileLayer(box.dataset.tiles, { maxZoom: 19, attribution: box.dataset.attribution }).addTo(map);
  } else {
    box.classList.add('plain');
  }
  map.setView([51.2, 10.4], 5);
  var renderer = L.canvas({ padding: 0.3, tolerance: 4 });
  if (window.RovelogZones) window.RovelogZones.draw(map, renderer);

  // One marker's symbol on the canvas at point p: an arrow along the heading
  // (fährt), a square (steht), a circle (geparkt), a ring (kein GPS-Fix), a
  // cross (offline); the last two grey.
  function drawSymbol(ctx, kind, p, angle, r) {
    ctx.save();
    ctx.translate(p.x, p.y);
    ctx.lineJoin = 'round';
    ctx.lineWidth = 2;
    ctx.strokeStyle = colors.outline;
    ctx.beginPath();
    if (kind === 'driving') {
      ctx.rotate(((angle || 0) * Math.PI) / 180);
      ctx.moveTo(0, -r * 1.2);
      ctx.lineTo(r * 0.85, r);
      ctx.lineTo(0, r * 0.45);
      ctx.lineTo(-r * 0.85, r);
      ctx.closePath();
      ctx.fillStyle = colors.driving;
      ctx.fill();
      ctx.stroke();
    } else if (kind === 'standing') {
      var s = r * 0.8;
      ctx.rect(-s, -s, 2 * s, 2 * s);
      ctx.fillStyle = colors.standing;
      ctx.fill();
      ctx.stroke();
    } else if (kind === 'parked') {
      ctx.arc(0, 0, r * 0.85, 0, 2 * Math.PI);
      ctx.fillStyle = colors.parked;
      ctx.fill();
      ctx.stroke();
    } else if (kind === 'nofix') {
      ctx.arc(0, 0, r * 0.7, 0, 2 * Math.PI);
      ctx.lineWidth = 5;
      ctx.stroke();
      ctx.lineWidth = 3;
      ctx.strokeStyle = colors.grey;
      ctx.stroke();
    } else {
      var c = r * 0.75;
      ctx.moveTo(-c, -c);
      ctx.lineTo(c, c);
      ctx.moveTo(c, -c);
      ctx.lineTo(-c, c);
      ctx.lineCap = 'round';
      ctx.lineWidth = 6;
      ctx.stroke();
      ctx.lineWidth = 3.5;
      ctx.strokeStyle = colors.grey;
      ctx.stroke();
    }
    ctx.restore();
  }

  // A circle marker of Leaflet's canvas renderer (its hit test, its redraw of
  // what changed) that draws the symbol instead of the circle.
  var FleetMarker = L.CircleMarker.extend({
    _updatePath: function () {
      var r = this._renderer;
      if (!r._drawing || this._empty()) return;
      drawSymbol(r._ctx, this.options.kind, this._point, this.options.angle, this._radius);
    },
  });

  // Texts --------------------------------------------------------------------

  function known(value) {
    return value !== null && value !== undefined;
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function clock(d) {
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function dateTime(ms) {
    var d = new Date(ms);
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + clock(d) + ':' +
        two(d.getSeconds());
  }

  // How long ago `ms` was: under a minute "gerade eben" (also up to a minute
  // ahead, a device clock a little fast), under an hour "vor N min", earlier
  // today "seit HH:MM", before today "seit TT.MM. HH:MM" (with the year where
  // it is another).
  function sinceText(ms, now) {
    if (!known(ms)) return '–';
    var age = now - ms;
    if (age > -60000 && age < 60000) return 'gerade eben';
    if (age >= 0 && age < 3600000) return 'vor ' + Math.floor(age / 60000) + ' min';
    var d = new Date(ms);
    var n = new Date(now);
    if (d.toDateString() === n.toDateString()) return 'seit ' + clock(d);
    var day = two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.';
    if (d.getFullYear() !== n.getFullYear()) day += d.getFullYear();
    return 'seit ' + day + ' ' + clock(d);
  }

  function numberText(value, digits, unit) {
    if (!known(value)) return '–';
    return value.toFixed(digits) + ' ' + unit;
  }

  function label(d) {
    return d.name || d.imei;
  }

  // A device ------------------------------------------------------------------

  // The state shown now: offline once the newest message is older than the
  // setting allows, else the state of the newest record.
  function shownState(d, now) {
    if (!known(d.lastMessage)) return 'offline';
    if (now - d.lastMessage > offlineMinutes * 60000) return 'offline';
    return KINDS[d.state] ? d.state : 'offline';
  }

  // The moment the time column tells of: the newest message for an offline
  // device, the last fix for one without, else the newest record.
  function shownTime(d, state) {
    if (state === 'offline') return d.lastMessage;
    if (state === 'kein GPS-Fix' && known(d.fixTs)) return d.fixTs;
    return d.ts;
  }

  function cell(tr, className, dataLabel) {
    var td = document.createElement('td');
    td.className = className;
    if (dataLabel) td.dataset.label = dataLabel;
    tr.appendChild(td);
    return td;
  }

  function makeRow(d) {
    var tr = document.createElement('tr');
    tr.dataset.imei = d.imei;
    var dev = cell(tr, 'dev');
    d.link = document.createElement('a');
    dev.appendChild(d.link);
    d.imeiText = document.createElement('span');
    d.imeiText.className = 'imei muted';
    dev.appendChild(d.imeiText);
    var state = cell(tr, 'state');
    d.symbol = document.createElement('span');
    state.appendChild(d.symbol);
    d.stateText = document.createTextNode('');
    state.appendChild(d.stateText);
    // The device's newest event from the live stream, for a few minutes.
    d.eventTag = document.createElement('span');
    d.eventTag.className = 'event';
    d.eventTag.hidden = true;
    dev.appendChild(d.eventTag);
    d.timeCell = cell(tr, 'time', 'Zeit');
    d.speedCell = cell(tr, 'num speed', 'Tempo');
    d.voltageCell = cell(tr, 'num voltage', 'Bordspannung');
    d.ignitionCell = cell(tr, 'num ignition', 'Zündung');
    d.row = tr;
    return tr;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // The row and the marker of `d` as its data and `now` say.
  function render(d, now) {
    var state = shownState(d, now);
    var kind = KINDS[state];
    d.shown = state;
    setText(d.link, label(d));
    if (d.link.getAttribute('href') !== d.routeURL) d.link.href = d.routeURL;
    d.link.title = 'Route von heute';
    setText(d.imeiText, d.name ? d.imei : '');
    d.imeiText.hidden = !d.name;
    d.symbol.className = 'sym ' + kind;
    d.symbol.style.transform = kind === 'driving' && known(d.angle) ? 'rotate(' + d.angle + 'deg)' : '';
    setText(d.stateText, state);
    var time = shownTime(d, state);
    setText(d.timeCell, sinceText(time, now));
    d.timeCell.title = known(time) ? dateTime(time) : '';
    setText(d.speedCell, known(d.speed) ? Math.round(d.speed) + ' km/h' : '–');
    setText(d.voltageCell, numberText(d.voltage, 2, 'V'));
    setText(d.ignitionCell, known(d.ignition) ? (d.ignition ? 'an' : 'aus') : '–');
    d.row.classList.toggle('stale', kind === 'nofix' || kind === 'offline');
    d.eventTag.hidden = !(d.eventUntil > Date.now());
    placeMarker(d, kind);
  }

  function placeMarker(d, kind) {
    if (!known(d.fixLat) || !known(d.fixLon)) {
      if (d.marker) {
        d.marker.remove();
        d.marker = null;
      }
      return;
    }
    var at = L.latLng(d.fixLat, d.fixLon);
    var angle = kind === 'driving' ? d.angle : null;
    if (!d.marker) {
      d.marker = new FleetMarker(at, { renderer: renderer, radius: markerRadius(), kind: kind, angle: angle,
                                       interactive: true });
      d.marker.on('click', function () {
        window.location.href = d.routeURL;
      });
      d.marker.addTo(map);
      labelMarker(d, false);
      return;
    }
    var moved = !d.marker.getLatLng().equals(at);
    var changed = d.marker.options.kind !== kind || d.marker.options.angle !== angle;
    d.marker.options.kind = kind;
    d.marker.options.angle = angle;
    if (moved) {
      d.marker.setLatLng(at);
    } else if (changed) {
      d.marker.redraw();
    }
  }

  // The name beside the marker: on hover, or for good where `permanent`.
  function labelMarker(d, permanent) {
    if (!d.marker) return;
    var text = label(d);
    if (d.marker.getTooltip() && d.labelled === permanent && d.labelText === text) return;
    d.marker.unbindTooltip();
    var content = document.createElement('span');
    content.textContent = text;
    d.marker.bindTooltip(content, { permanent: permanent, direction: 'right', offset: [RADIUS + 2, 0],
                                    className: 'label' });
    d.labelled = permanent;
    d.labelText = text;
  }

  // Names on the map only where few enough devices are in view, and each
  // only where it covers neither another name nor another marker and fits
  // the map.
  var measure = document.createElement('canvas').getContext('2d');
  measure.font = '600 12px system-ui, sans-serif';
  function intersects(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }
  function updateLabels() {
    var bounds = map.getBounds();
    var inView = [];
    Object.keys(devices).forEach(function (imei) {
      var d = devices[imei];
      if (d.marker && bounds.contains(d.marker.getLatLng())) inView.push(d);
    });
    var chosen = {};
    if (inView.length <= MAX_LABELS) {
      inView.sort(compare);
      var r = markerRadius();
      var spots = inView.map(function (d) {
        var p = map.latLngToContainerPoint(d.marker.getLatLng());
        return { x: p.x - r, y: p.y - r, w: 2 * r, h: 2 * r, p: p };
      });
      var placed = [];
      var width = map.getSize().x;
      inView.forEach(function (d, i) {
        var p = spots[i].p;
        var box = { x: p.x + RADIUS + 8, y: p.y - 9, w: measure.measureText(label(d)).width + 12, h: 18 };
        var free = box.x + box.w <= width && placed.every(function (other) {
          return !intersects(box, other);
        }) && spots.every(function (spot, j) {
          return j === i || !intersects(box, spot);
        });
        if (!free) return;
        placed.push(box);
        chosen[d.imei] = true;
      });
    }
    Object.keys(devices).forEach(function (imei) {
      var d = devices[imei];
      if (d.marker) labelMarker(d, !!chosen[imei]);
    });
  }

  // Smaller symbols where the map shows much of the country.
  function markerRadius() {
    var zoom = map.getZoom();
    return zoom >= 11 ? RADIUS : zoom >= 8 ? RADIUS - 2 : RADIUS - 4;
  }
  map.on('zoomend', function () {
    var r = markerRadius();
    Object.keys(devices).forEach(function (imei) {
      var d = devices[imei];
      if (d.marker && d.marker.getRadius() !== r) d.marker.setRadius(r);
    });
  });
  var labelTimer = null;
  function updateLabelsSoon() {
    if (labelTimer) return;
    labelTimer = setTimeout(function () {
      labelTimer = null;
      updateLabels();
    }, 200);
  }
  map.on('moveend zoomend', updateLabelsSoon);

  // The list in order of the devices' names, or IMEIs where they have none.
  function compare(a, b) {
    return label(a).localeCompare(label(b), 'de', { numeric: true, sensitivity: 'base' }) ||
        (a.imei < b.imei ? -1 : a.imei > b.imei ? 1 : 0);
  }

  function insertRow(d) {
    var rows = tbody.rows;
    for (var i = 0; i < rows.length; i++) {
      var other = devices[rows[i].dataset.imei];
      if (other && compare(d, other) < 0) {
        tbody.insertBefore(d.row, rows[i]);
        return;
      }
    }
    tbody.appendChild(d.row);
  }

  function routeURL(imei) {
    var url = '/karte?imei=' + encodeURIComponent(imei);
    if (today) url += '&from=' + today + '&to=' + today;
    return url;
  }

  // What a record brings of its own (the state apart: see merge).
  var FIELDS = ['id', 'name', 'ts', 'lat', 'lon', 'speed', 'angle', 'ignition', 'voltage'];

  function newDevice(imei) {
    var d = { imei: imei, name: null, ts: null, lastMessage: null, fixLat: null, fixLon: null, fixTs: null,
              routeURL: routeURL(imei), marker: null };
    devices[imei] = d;
    makeRow(d);
    return d;
  }

  // Summary -------------------------------------------------------------------

  function showSummary(now) {
    var counts = {};
    var total = 0;
    Object.keys(devices).forEach(function (imei) {
      var s = devices[imei].shown;
      counts[s] = (counts[s] || 0) + 1;
      total++;
    });
    var parts = [total + (total === 1 ? ' Gerät' : ' Geräte')];
    ORDER.forEach(function (state) {
      if (counts[state]) parts.push(counts[state] + ' ' + (counts[state] === 1 ? state : PLURAL[state]));
    });
    if (truncated) parts.push('nur die ersten ' + maxDevices + ' (nach IMEI)');
    parts.push(live ? 'live' : 'aktualisiert alle ' + POLL_MS / 1000 + ' s');
    parts.push('Stand ' + dateTime(now).slice(11));
    summary.textContent = parts.join(' · ');
    summary.className = 'summary';
    empty.hidden = total > 0;
  }

  function showError(text) {
    summary.textContent = text;
    summary.className = 'summary error';
  }

  function renderAll() {
    var now = serverNow();
    Object.keys(devices).forEach(function (imei) {
      render(devices[imei], now);
    });
    showSummary(now);
  }

  // Data ----------------------------------------------------------------------

  function fitAll() {
    var bounds = L.latLngBounds([]);
    Object.keys(devices).forEach(function (imei) {
      var d = devices[imei];
      if (d.marker) bounds.extend(d.marker.getLatLng());
    });
    if (!bounds.isValid()) return;
    // Room on the right for the names beside the markers.
    map.fitBounds(bounds, { paddingTopLeft: [28, 28], paddingBottomRight: [140, 28], maxZoom: 15 });
    fitted = true;
  }

  // Takes a record into `d` unless the one shown is newer: `state` is the
  // record's own (offline is the browser's to tell), `fix` its position or
  // the last one before it, `heard` when its device was last heard from.
  function merge(d, r, state, fix, heard) {
    if (known(heard) && (!known(d.lastMessage) || heard > d.lastMessage)) d.lastMessage = heard;
    if (!known(d.ts) || (known(r.ts) && r.ts >= d.ts)) {
      FIELDS.forEach(function (key) {
        d[key] = r[key];
      });
      d.state = state;
    }
    if (fix && (!known(d.fixTs) || fix.ts >= d.fixTs)) {
      d.fixLat = fix.lat;
      d.fixLon = fix.lon;
      d.fixTs = fix.ts;
    }
  }

  // The whole fleet as /flotte.json has it: devices it no longer lists go.
  function applyFleet(data) {
    offlineMinutes = data.offlineMinutes;
    clockOffset = data.now - Date.now();
    today = data.today;
    truncated = data.truncated;
    maxDevices = data.maxDevices;
    var seen = {};
    data.devices.forEach(function (r) {
      seen[r.imei] = true;
      var d = devices[r.imei] || newDevice(r.imei);
      var fix = known(r.fixLat) && known(r.fixLon) ? { lat: r.fixLat, lon: r.fixLon, ts: r.fixTs } : null;
      merge(d, r, r.recordState, fix, r.lastMessage);
      d.routeURL = r.routeURL;
    });
    Object.keys(devices).forEach(function (imei) {
      if (seen[imei]) return;
      var gone = devices[imei];
      if (gone.marker) gone.marker.remove();
      gone.row.remove();
      delete devices[imei];
    });
    var order = Object.keys(devices).map(function (imei) {
      return devices[imei];
    });
    order.sort(compare);
    var rows = document.createDocumentFragment();
    order.forEach(function (d) {
      rows.appendChild(d.row);
    });
    tbody.appendChild(rows);
    renderAll();
    if (!fitted) fitAll();
    updateLabels();
  }

  // One record of the live stream. A record older than the one shown (one
  // sent late, after the device was out of reach) moves nothing; it still
  // tells that the device is back. A record without a fix leaves the marker
  // at the last one.
  function applyRecord(r) {
    if (!r || typeof r.imei !== 'string') return;
    var d = devices[r.imei];
    var added = !d;
    if (added) d = newDevice(r.imei);
    var fix = known(r.lat) && known(r.lon) && !(r.lat === 0 && r.lon === 0) ? { lat: r.lat, lon: r.lon, ts: r.ts }
                                                                             : null;
    if (known(d.ts) && r.ts < d.ts) fix = null;  // a late record's fix is no newer than the one shown
    merge(d, r, r.state, fix, serverNow());
    if (added) insertRow(d);
    render(d, serverNow());
    labelMarker(d, !!d.labelled);
    if (added) updateLabelsSoon();
    showSummary(serverNow());
  }

  function load() {
    return fetch(box.dataset.source, { cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) {
          return res.text().then(function (t) {
            throw new Error(t.trim() || 'HTTP ' + res.status);
          });
        }
        return res.json();
      })
      .then(applyFleet)
      .catch(function (err) {
        showError('Flotte nicht ladbar: ' + err.message);
      });
  }

  function startPolling() {
    if (pollTimer) return;
    pollTimer = setInterval(load, POLL_MS);
  }

  function stopPolling() {
    if (!pollTimer) return;
    clearInterval(pollTimer);
    pollTimer = null;
  }

  // The live stream once the fleet is there; where it cannot be opened (or
  // while it is gone) the data is fetched anew every POLL_MS.
  function openLive() {
    if (typeof EventSource === 'undefined' || !box.dataset.live) {
      startPolling();
      return;
    }
    var source = new EventSource(box.dataset.live);
    source.addEventListener('open', function () {
      live = true;
      // What came while the page was fetching instead is in the data, not in the stream.
      if (pollTimer) load();
      stopPolling();
      showSummary(serverNow());
    });
    source.addEventListener('record', function (e) {
      var r;
      try {
        r = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      applyRecord(r);
    });
    source.addEventListener('event', function (e) {
      var ev;
      try {
        ev = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      var d = ev && typeof ev.imei === 'string' && Object.prototype.hasOwnProperty.call(devices, ev.imei)
        ? devices[ev.imei] : null;
      if (!d || !d.eventTag || typeof ev.label !== 'string') return;
      setText(d.eventTag, ev.label);
      d.eventTag.title = (typeof ev.ts === 'number' ? dateTime(ev.ts) + ' ' : '') + (ev.text || '');
      d.eventUntil = Date.now() + EVENT_SHOWN_MS;
      d.eventTag.hidden = false;
    });
    source.addEventListener('reload', function () {
      window.location.reload();
    });
    source.addEventListener('error', function () {
      live = false;
      startPolling();
      showSummary(serverNow());
      // Refused (too many viewers, a login that ended): the browser gives up;
      // the page asks again later and fetches its data meanwhile.
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(openLive, LIVE_RETRY_MS);
      }
    });
  }

  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', function () {
    readColors();
    Object.keys(devices).forEach(function (imei) {
      if (devices[imei].marker) devices[imei].marker.redraw();
    });
  });

  setInterval(renderAll, RECHECK_MS);
  load().then(openLive);
})();
