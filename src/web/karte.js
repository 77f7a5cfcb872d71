// The map page: draws the route of /karte.geojson with Leaflet and fills the
// summary line; popups load a record's details from /karte/record/{id}. The
// replay runs a marker along the route in device time. The range's events
// from /karte/ereignisse.json stand on the route at their time.
(function () {
  'use strict';

  var select = document.getElementById('imei');
  if (select) {
    select.addEventListener('change', function () {
      if (select.value) select.form.submit();
    });
  }

  var box = document.getElementById('map');
  var summary = document.getElementById('summary');
  if (!box || !summary || typeof L === 'undefined') return;

  var style = getComputedStyle(document.documentElement);
  var routeColor = style.getPropertyValue('--route').trim() || '#1f6feb';

  var map = L.map(box, { zoomControl: true, attributionControl: true });
  L.control.scale({ imperial: false }).addTo(map);
  var tiles = box.dataset.tiles;
  if (tiles) {
    L.tileLayer(tiles, { maxZoom: 19, attribution: box.dataset.attribution }).addTo(map);
  } else {
    box.classList.add('plain');
  }
  map.setView([51.2, 10.4], 5);
  if (window.RovelogZones) window.RovelogZones.draw(map);

  function show(text, kind) {
    summary.textContent = text;
    summary.className = 'summary' + (kind ? ' ' + kind : '');
  }

  function duration(seconds) {
    var minutes = Math.round(seconds / 60);
    var h = Math.floor(minutes / 60);
    var m = minutes % 60;
    if (h === 0) return m + ' min';
    return h + ' h ' + (m < 10 ? '0' : '') + m + ' min';
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  function element(tag, text, className) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (className) e.className = className;
    return e;
  }

  // The viewer's local time, as the server gives its offsets from UTC over
  // the range: [[fromMs, offsetS], …].
  var zone = [];
  try {
    zone = JSON.parse(box.dataset.zone || '[]');
  } catch (err) {
    zone = [];
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // A device time as "YYYY-MM-DD HH:MM:SS" in the viewer's local time.
  function clockText(ms) {
    var offset = zone.length ? zone[0][1] : 0;
    for (var i = 1; i < zone.length && zone[i][0] <= ms; i++) offset = zone[i][1];
    var d = new Date(Math.floor(ms / 1000) * 1000 + offset * 1000);
    return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
        two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
  }

  // Records' details, kept for a while: the popups and the replay ask for the
  // same ones again.
  var kCachedRecords = 300;
  var records = new Map();

  function loadRecord(id) {
    var known = records.get(id);
    if (known) return Promise.resolve(known);
    return fetch('/karte/record/' + encodeURIComponent(id))
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.json();
      })
      .then(function (r) {
        if (records.size >= kCachedRecords) records.delete(records.keys().next().value);
        records.set(id, r);
        return r;
      });
  }

  // A popup's content: a heading, then the record's details once loaded.
  function popupContent(heading, recordId) {
    var root = element('div', null, 'popup');
    root.appendChild(element('h2', heading));
    var body = element('div', 'lädt …', 'muted');
    root.appendChild(body);
    loadRecord(recordId)
      .then(function (r) {
        var table = element('table');
        function row(label, value, key) {
          if (value === null || value === undefined || value === '') return;
          var tr = element('tr');
          tr.appendChild(element('th', label));
          tr.appendChild(element('td', value));
          tr.appendChild(element('td', key || '', 'key'));
          table.appendChild(tr);
        }
        row('Zeit', r.time);
        row('Position', r.position);
        row('Tempo', r.speed);
        row('Höhe', r.altitude);
        row('Richtung', r.angle);
        row('Satelliten', r.satellites);
        r.io.forEach(function (io) {
          row(io.name || 'IO ' + io.key, io.value, io.key);
        });
        body.replaceWith(table);
      })
      .catch(function (err) {
        body.textContent = 'Details nicht ladbar (' + err.message + ')';
      });
    return root;
  }

  // The vertex of a line nearest to where it was clicked.
  function nearest(latlngs, at) {
    var best = 0;
    var bestDistance = Infinity;
    for (var i = 0; i < latlngs.length; i++) {
      var d = map.distance(latlngs[i], at);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    return best;
  }

  // The route in device time: every drawn vertex of the trips and both ends of
  // each stop, in time order. From a trip's vertex the position moves on
  // evenly to the next one of that trip; anywhere else (in a stop, a gap
  // without records, at the end) it stays.
  var track = [];  // { t, latlng, id, next }: next is the trip's next vertex

  function trackStart() {
    return track[0].t;
  }

  function trackEnd() {
    return track[track.length - 1].t;
  }

  // Time order; at the same time a stop's end before the vertex that leaves it.
  function earlier(a, b) {
    return a.t - b.t || (a.next === undefined ? -1 : 0) - (b.next === undefined ? -1 : 0);
  }

  // The index of the last sample at or before `t`; -1 before the first.
  function sampleBefore(t) {
    var lo = 0, hi = track.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (track[mid].t <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  // Where the device was at `t`, and the record it had sent last.
  function positionAt(t) {
    var a = track[Math.max(sampleBefore(t), 0)];
    var b = a.next;
    if (!b || b.t <= a.t || t <= a.t) return { latlng: a.latlng, id: a.id };
    var f = Math.min((t - a.t) / (b.t - a.t), 1);
    return {
      latlng: L.latLng(a.latlng.lat + (b.latlng.lat - a.latlng.lat) * f,
                       a.latlng.lng + (b.latlng.lng - a.latlng.lng) * f),
      id: a.id,
    };
  }

  // The trip drawn last in device time: live records extend it.
  var newest = null;  // { latlngs, ids, line, last }

  function drawTrip(feature, bounds) {
    var p = feature.properties;
    var latlngs = feature.geometry.coordinates.map(function (c) {
      return L.latLng(c[1], c[0]);
    });
    var ids = p.recordIds.slice();
    var line = L.polyline(latlngs, { color: routeColor, weight: 4, opacity: 0.85 }).addTo(map);
    line.on('click', function (e) {
      var i = nearest(latlngs, e.latlng);
      var heading = p.distanceKm === undefined ? 'Fahrt'
          : 'Fahrt, ' + p.distanceKm.toFixed(1) + ' km, ' + duration(p.durationS);
      L.popup().setLatLng(latlngs[i]).setContent(popupContent(heading, ids[i])).openOn(map);
    });
    if (bounds) bounds.extend(line.getBounds());
    if (!p.times || p.times.length !== latlngs.length || latlngs.length === 0) return;
    var vertices = latlngs.map(function (latlng, i) {
      return { t: p.times[i], latlng: latlng, id: ids[i], next: null };
    });
    for (var i = 0; i + 1 < vertices.length; i++) vertices[i].next = vertices[i + 1];
    Array.prototype.push.apply(track, vertices);
    var last = vertices[vertices.length - 1];
    if (!newest || last.t > newest.last.t) newest = { latlngs: latlngs, ids: ids, line: line, last: last };
  }

  function drawStop(feature, bounds) {
    var p = feature.properties;
    var c = feature.geometry.coordinates;
    var marker = L.marker([c[1], c[0]], { title: 'Halt, ' + duration(p.durationS) }).addTo(map);
    marker.on('click', function () {
      marker.unbindPopup();
      marker.bindPopup(popupContent('Halt, ' + duration(p.durationS), p.recordId)).openPopup();
    });
    bounds.extend(marker.getLatLng());
    var start = Date.parse(p.start);
    var end = Date.parse(p.end);
    if (isFinite(start) && isFinite(end)) {
      track.push({ t: start, latlng: marker.getLatLng(), id: p.recordId });
      track.push({ t: end, latlng: marker.getLatLng(), id: p.recordId });
    }
  }

  // The replay: a marker runs along the track at a multiple of device time,
  // the slider shows and sets where; the line below names the record the
  // device had sent last.
  var panel = document.getElementById('replay');
  var playButton = document.getElementById('replay-play');
  var speedChoice = document.getElementById('replay-speed');
  var seek = document.getElementById('replay-seek');
  var clock = document.getElementById('replay-time');
  var recordLine = document.getElementById('replay-record');
  // Steps of the slider: about this many over the whole track.
  var kSeekSteps = 500;
  // A frame advances the replay by at most this much real time, so that a
  // tab coming back from the background goes on where it was.
  var kMaxFrameMs = 250;
  // At most two requests for a record's details a second, one at a time.
  var kDetailsGapMs = 500;

  var position = null;
  var now = 0;  // the replay's device time
  var playing = false;
  var frameRequest = 0;
  var lastFrame = 0;
  var seekStep = 1;

  function setPlaying(on) {
    playing = on;
    playButton.querySelector('.label').textContent = on ? 'Pause' : 'Abspielen';
    playButton.querySelector('.icon').textContent = on ? '❚❚' : '▶';
    if (frameRequest) cancelAnimationFrame(frameRequest);
    frameRequest = 0;
    if (on) {
      lastFrame = performance.now();
      frameRequest = requestAnimationFrame(frame);
    }
  }

  function frame(at) {
    frameRequest = 0;
    if (!playing) return;
    var elapsed = Math.min(Math.max(at - lastFrame, 0), kMaxFrameMs);
    lastFrame = at;
    now = Math.min(now + elapsed * Number(speedChoice.value), trackEnd());
    render();
    if (now >= trackEnd()) {
      setPlaying(false);
      return;
    }
    frameRequest = requestAnimationFrame(frame);
  }

  function render() {
    var at = positionAt(now);
    if (!position) {
      position = L.circleMarker(at.latlng, { radius: 7, className: 'replay-marker', interactive: false }).addTo(map);
    } else {
      position.setLatLng(at.latlng);
    }
    var text = clockText(now);
    clock.textContent = text;
    seek.value = String(Math.round((now - trackStart()) / 1000 / seekStep) * seekStep);
    seek.setAttribute('aria-valuetext', text);
    want(at.id);
  }

  // Sets the slider's scale to the track; false when there is nothing to play.
  function fitControls() {
    if (!panel || track.length === 0) return false;
    var span = Math.ceil((trackEnd() - trackStart()) / 1000);
    seekStep = Math.max(1, Math.round(span / kSeekSteps));
    seek.max = String(Math.ceil(span / seekStep) * seekStep);
    seek.step = String(seekStep);
    panel.hidden = false;
    return true;
  }

  var wanted = null;  // the record the replay stands at
  var shown = null;   // the record the line names
  var failed = new Set();
  var inFlight = false;
  var lastRequest = -Infinity;
  var waiting = 0;

  function want(id) {
    if (id === wanted) return;
    wanted = id;
    pump();
  }

  function showRecord(r) {
    shown = r.id;
    var parts = [r.time, r.speed];
    r.io.forEach(function (io) {
      parts.push((io.name || 'IO ' + io.key) + ' ' + io.value);
    });
    recordLine.replaceChildren();
    parts.filter(Boolean).forEach(function (text, i) {
      if (i) recordLine.appendChild(document.createTextNode(' · '));
      recordLine.appendChild(element('span', text));
    });
  }

  // Brings the record line to the wanted record: from the cache at once, else
  // by a request when the last one is done and long enough ago.
  function pump() {
    if (wanted === null || wanted === shown || failed.has(wanted)) return;
    var cached = records.get(wanted);
    if (cached) {
      showRecord(cached);
      return;
    }
    if (inFlight || waiting) return;
    var wait = lastRequest + kDetailsGapMs - performance.now();
    if (wait > 0) {
      waiting = setTimeout(function () {
        waiting = 0;
        pump();
      }, wait);
      return;
    }
    var id = wanted;
    inFlight = true;
    lastRequest = performance.now();
    loadRecord(id)
      .then(function (r) {
        showRecord(records.get(wanted) || r);
      }, function (err) {
        failed.add(id);
        recordLine.replaceChildren(element('span', 'Details nicht ladbar (' + err.message + ')'));
        shown = id;
      })
      .then(function () {
        inFlight = false;
        pump();
      });
  }

  if (panel) {
    playButton.addEventListener('click', function () {
      if (!playing && now >= trackEnd()) now = trackStart();
      setPlaying(!playing);
      render();
    });
    seek.addEventListener('input', function () {
      now = Math.min(trackStart() + Number(seek.value) * 1000, trackEnd());
      render();
    });
  }

  // The range's events, each a small marker where the route has the device
  // at its time, with its label, time and details in words.
  var eventsURL = box.dataset.events;
  var eventCount = 0;

  function eventContent(e) {
    var root = element('div', null, 'event-tip');
    root.appendChild(element('strong', e.label));
    root.appendChild(element('div', e.time, 'muted'));
    if (e.text) root.appendChild(element('div', e.text));
    return root;
  }

  function drawEvents(answer) {
    if (!answer || !Array.isArray(answer.events) || track.length === 0) return;
    // Oldest last, so that the newest of one place lies on top.
    answer.events.slice().reverse().forEach(function (e) {
      if (typeof e.ts !== 'number') return;
      var marker = L.circleMarker(positionAt(e.ts).latlng, { radius: 6, className: 'event-marker' }).addTo(map);
      marker.bindTooltip(eventContent(e), { direction: 'top', offset: [0, -6], className: 'event-tooltip' });
      marker.bindPopup(eventContent(e));
      eventCount++;
    });
    if (eventCount > 0 && !summary.classList.contains('error')) {
      summary.appendChild(document.createTextNode(' · ' + plural(eventCount, 'Ereignis', 'Ereignisse') +
          (answer.more ? ' (die neuesten)' : '')));
    }
  }

  function loadEvents() {
    if (!eventsURL) return null;
    return fetch(eventsURL)
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.json();
      })
      .then(drawEvents)
      .catch(function (err) {
        summary.appendChild(document.createTextNode(' · Ereignisse nicht ladbar (' + err.message + ')'));
      });
  }

  function draw(collection) {
    var bounds = L.latLngBounds([]);
    var tripCount = 0, stops = 0, km = 0, driving = 0, simplified = false;
    collection.features.forEach(function (f) {
      if (f.properties.kind === 'Fahrt') {
        tripCount++;
        km += f.properties.distanceKm;
        driving += f.properties.durationS;
        simplified = simplified || f.properties.simplified;
        drawTrip(f, bounds);
      } else if (f.properties.kind === 'Halt') {
        stops++;
        drawStop(f, bounds);
      }
    });
    if (!bounds.isValid()) {
      show('Keine Positionen im gewählten Zeitraum', 'empty');
      return;
    }
    map.fitBounds(bounds, { padding: [24, 24], maxZoom: 16 });
    var text = plural(tripCount, 'Fahrt', 'Fahrten') + ' · ' + km.toFixed(1) + ' km · Fahrzeit ' + duration(driving) +
        ' · ' + plural(stops, 'Halt', 'Halte');
    if (simplified) text += ' · Linien vereinfacht';
    show(text);
    track.sort(earlier);
    if (fitControls()) {
      // The marker first stands where the range ends: the device's last position.
      now = trackEnd();
      render();
    }
  }

  // Live: a range that reaches now grows by the records stored while the page
  // is open, as the stream /live tells them. The route's line gets each new
  // position with a fix in the range and later than its last point; the
  // marker goes along unless a replay is running.
  var liveStream = box.dataset.live;
  var liveFrom = Number(box.dataset.from);
  var liveTo = box.dataset.to ? Number(box.dataset.to) : Infinity;
  var liveState = document.getElementById('live-state');
  // Like the route's split: past this gap between two records a new line begins.
  var kMaxGapMs = 5 * 60 * 1000;
  // Records that come before the route is drawn wait, at most this many.
  var kMaxWaiting = 1000;
  var drawn = false;
  var early = [];

  function addLive(r) {
    if (typeof r.ts !== 'number' || typeof r.lat !== 'number' || typeof r.lon !== 'number') return;
    if (r.lat === 0 && r.lon === 0) return;  // what a tracker without a fix sends
    if (!(r.ts >= liveFrom && r.ts < liveTo)) return;
    if (track.length && r.ts <= trackEnd()) return;
    var latlng = L.latLng(r.lat, r.lon);
    var vertex = { t: r.ts, latlng: latlng, id: r.id, next: null };
    var before = track.length ? track[track.length - 1] : null;
    var wasAtEnd = !before || now >= before.t;
    if (before && newest && before === newest.last && r.ts - before.t <= kMaxGapMs) {
      before.next = vertex;
      newest.latlngs.push(latlng);
      newest.ids.push(r.id);
      newest.line.addLatLng(latlng);
      newest.last = vertex;
      track.push(vertex);
    } else {
      // A new line: from where the device stood (the end of a stop, which
      // thus gets a trip's vertex beside it to move on from) or, after a gap,
      // from the new position alone.
      var joined = before && r.ts - before.t <= kMaxGapMs;
      var from = joined ? [before] : [];
      var points = from.concat([vertex]);
      drawTrip({
        properties: { recordIds: points.map(function (v) { return v.id; }),
                      times: points.map(function (v) { return v.t; }) },
        geometry: { coordinates: points.map(function (v) { return [v.latlng.lng, v.latlng.lat]; }) },
      }, null);
    }
    if (summary.classList.contains('empty')) show('Neue Positionen live empfangen');
    fitControls();
    if (wasAtEnd && !playing) {
      now = trackEnd();
      render();
      // The map follows a device that drives to its edge.
      if (!map.getBounds().pad(-0.1).contains(latlng)) map.panTo(latlng, { animate: false });
    }
  }

  function openLive() {
    if (!liveStream || typeof EventSource === 'undefined') return;
    var source = new EventSource(liveStream);
    source.addEventListener('open', function () {
      liveState.hidden = false;
    });
    source.addEventListener('error', function () {
      liveState.hidden = true;
    });
    source.addEventListener('record', function (e) {
      var r;
      try {
        r = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (drawn) addLive(r);
      else if (early.length < kMaxWaiting) early.push(r);
    });
    source.addEventListener('reload', function () {
      location.reload();
    });
  }

  function liveAfterDrawing() {
    drawn = true;
    early.splice(0).forEach(addLive);
  }

  openLive();

  fetch(box.dataset.route)
    .then(function (res) {
      if (!res.ok) {
        return res.text().then(function (t) {
          throw new Error(t.trim() || 'HTTP ' + res.status);
        });
      }
      return res.json();
    })
    .then(draw)
    .then(liveAfterDrawing)
    .then(loadEvents)
    .catch(function (err) {
      show('Route nicht ladbar: ' + err.message, 'error');
    });
})();
