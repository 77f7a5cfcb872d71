// The value charts: one uPlot per value from /verlauf.json, stacked on one
// time axis. Cursors and zoom move together (uPlot's sync for the cursor,
// the x scale handed on for the zoom); the hovered moment's values, its time
// and its position on a small Leaflet map show beside them. Everything from
// the data goes in as text.
(function () {
  'use strict';

  var select = document.getElementById('imei');
  if (select) {
    select.addEventListener('change', function () {
      if (select.value) select.form.submit();
    });
  }

  var box = document.getElementById('charts');
  var summary = document.getElementById('summary');
  if (!box || !summary) return;

  // The value choice: each change asks for the page with the values checked.
  var kMaxValues = 8;
  var werte = document.getElementById('werte');
  var hint = document.getElementById('values-hint');
  var boxes = Array.prototype.slice.call(document.querySelectorAll('#values input[type=checkbox]'));
  boxes.forEach(function (input) {
    input.addEventListener('change', function () {
      var chosen = boxes.filter(function (b) { return b.checked; }).map(function (b) { return b.value; });
      if (chosen.length === 0) {
        input.checked = true;
        hint.textContent = 'Mindestens ein Wert muss gewählt sein.';
        return;
      }
      if (chosen.length > kMaxValues) {
        input.checked = false;
        hint.textContent = 'Höchstens ' + kMaxValues + ' Werte auf einmal.';
        return;
      }
      werte.value = chosen.join(',');
      werte.form.submit();
    });
  });

  function show(text, kind) {
    summary.textContent = text;
    summary.className = 'summary' + (kind ? ' ' + kind : '');
  }

  if (typeof uPlot === 'undefined') {
    show('Die Diagramm-Bibliothek konnte nicht geladen werden.', 'error');
    return;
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
  function offsetAt(ms) {
    var offset = zone.length ? zone[0][1] : 0;
    for (var i = 1; i < zone.length && zone[i][0] <= ms; i++) offset = zone[i][1];
    return offset;
  }
  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }
  // The fields of a device time in the viewer's local time, as a Date read
  // with its UTC getters.
  function localFields(ms) {
    return new Date(Math.floor(ms / 1000) * 1000 + offsetAt(ms) * 1000);
  }
  function clockText(ms) {
    var d = localFields(ms);
    return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
        two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
  }
  // uPlot lays its time ticks out by a Date whose local fields are the
  // viewer's local time.
  function tzDate(seconds) {
    var d = localFields(seconds * 1000);
    return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(),
                    d.getUTCSeconds());
  }
  function tickText(seconds, increment) {
    var d = localFields(seconds * 1000);
    var hm = two(d.getUTCHours()) + ':' + two(d.getUTCMinutes());
    if (increment >= 86400 || hm === '00:00') return two(d.getUTCDate()) + '.' + two(d.getUTCMonth() + 1) + '.';
    if (increment < 60) return hm + ':' + two(d.getUTCSeconds());
    return hm;
  }

  // Numbers as the viewer writes them elsewhere: a decimal point, at most
  // three decimals; counts grouped by thin spaces, which no one reads as a
  // decimal point.
  function numberText(v) {
    return String(Math.round(v * 1000) / 1000);
  }
  function countText(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, '\u202f');
  }
  function valueText(v, unit) {
    if (v === null || v === undefined) return '–';
    return numberText(v) + (unit ? ' ' + unit : '');
  }

  var style = getComputedStyle(document.documentElement);
  function cssColor(name, fallback) {
    return style.getPropertyValue(name).trim() || fallback;
  }
  var textColor = getComputedStyle(document.body).color || '#222';
  var gridColor = cssColor('--grid', 'rgba(128,128,128,0.2)');

  // The map beside the charts: the range's route, thin, and a marker at the
  // hovered record's position.
  var mapBox = document.getElementById('map');
  var readout = document.getElementById('readout');
  var map = null;
  var marker = null;
  if (mapBox && typeof L !== 'undefined') {
    map = L.map(mapBox, { zoomControl: true, attributionControl: true, preferCanvas: true });
    L.control.scale({ imperial: false }).addTo(map);
    if (mapBox.dataset.tiles) {
      L.tileLayer(mapBox.dataset.tiles, { maxZoom: 19, attribution: mapBox.dataset.attribution }).addTo(map);
    } else {
      mapBox.classList.add('plain');
    }
    map.setView([51.2, 10.4], 5);
  }

  // The route for the map, a few thousand points at most, broken where the
  // data has no position.
  var kRoutePoints = 4000;
  function drawRoute(lat, lon) {
    if (!map) return null;
    var step = Math.max(1, Math.ceil(lat.length / kRoutePoints));
    var lines = [];
    var line = [];
    var lastFix = null;
    for (var i = 0; i < lat.length; i++) {
      if (lat[i] === null || lon[i] === null) {
        if (line.length > 1) lines.push(line);
        line = [];
        continue;
      }
      lastFix = i;
      if (i % step === 0 || i === lat.length - 1) line.push([lat[i], lon[i]]);
    }
    if (line.length > 1) lines.push(line);
    var color = cssColor('--route', '#1f6feb');
    if (lines.length) {
      var route = L.polyline(lines, { color: color, weight: 2, opacity: 0.55, interactive: false }).addTo(map);
      map.fitBounds(route.getBounds(), { padding: [12, 12], maxZoom: 16 });
    } else if (lastFix !== null) {
      map.setView([lat[lastFix], lon[lastFix]], 15);
    }
    if (lastFix === null) return null;
    // On SVG, above the route's canvas, so that its style comes from the page.
    marker = L.circleMarker([lat[lastFix], lon[lastFix]], {
      radius: 7, className: 'position-marker', interactive: false, renderer: L.svg(),
    }).addTo(map);
    return lastFix;
  }

  function fail(text) {
    show('Verlauf konnte nicht geladen werden: ' + text, 'error');
  }

  fetch(box.dataset.source, { credentials: 'same-origin' })
    .then(function (res) {
      if (!res.ok) {
        return res.text().then(function (body) {
          throw new Error(body.trim() || 'HTTP ' + res.status);
        });
      }
      return res.json();
    })
    .then(draw)
    .catch(function (err) {
      fail(err.message);
    });

  function draw(data) {
    var n = data.t.length;
    if (data.records === 0) {
      show('Keine Datensätze im Zeitraum.', 'empty');
      finished();
      return;
    }
    var xs = new Float64Array(n);
    for (var i = 0; i < n; i++) xs[i] = (data.t0 + data.t[i]) / 1000;
    var gapRow = new Uint8Array(n);
    (data.gaps || []).forEach(function (row) { gapRow[row] = 1; });

    // Per value: null at a gap (the line breaks there), undefined where a
    // record lacks the value (the line runs on), and a break too where the
    // value itself was missing for longer than the gap.
    var columns = data.series.map(function (s) {
      var ys = new Array(n);
      var lastAt = null;
      var any = false;
      for (var i = 0; i < n; i++) {
        var v = s.values[i];
        if (gapRow[i]) {
          ys[i] = null;
        } else if (v === null) {
          ys[i] = undefined;
        } else {
          if (lastAt !== null && data.t[i] - lastAt > data.gapMs && i > 0) ys[i - 1] = null;
          ys[i] = v;
          lastAt = data.t[i];
          any = true;
        }
      }
      // A break reaches back to the last value and on to the next one: the
      // line must not run on into it from either side.
      for (var j = 0; j < n; j++) {
        if (ys[j] !== null) continue;
        for (var k = j - 1; k >= 0 && ys[k] === undefined; k--) ys[k] = null;
        for (k = j + 1; k < n && ys[k] === undefined; k++) ys[k] = null;
        j = k - 1;
      }
      return { meta: s, ys: ys, any: any };
    });

    var text = countText(data.records) + ' Datensätze, ' + clockText(data.t0) + ' bis ' +
        clockText(data.t0 + data.t[n - 1]) + '. Ziehen vergrößert einen Ausschnitt, Doppelklick zeigt wieder alles.';
    if (data.truncated) {
      show('Nur die ersten ' + countText(data.maxPoints) + ' Punkte bis ' + clockText(data.shownToMs) +
           ' werden gezeigt; für den Rest den Zeitraum verkürzen. ' + text, 'warn');
    } else {
      show(text);
    }

    var lastFix = drawRoute(data.lat, data.lon);

    var plots = [];
    var pending = columns.length;
    var syncing = false;
    var ready = false;
    var sync = uPlot.sync('verlauf');
    var narrow = window.matchMedia('(max-width: 640px)');

    function height() {
      return narrow.matches ? 130 : 160;
    }

    function onScale(u, key) {
      if (!ready || syncing || key !== 'x') return;
      syncing = true;
      var min = u.scales.x.min, max = u.scales.x.max;
      plots.forEach(function (p) {
        if (p !== u) p.setScale('x', { min: min, max: max });
      });
      syncing = false;
    }

    var shownIdx = null;
    function onCursor(u) {
      var idx = u.cursor.idx;
      if (idx === null || idx === undefined || idx === shownIdx) return;
      shownIdx = idx;
      showMoment(idx);
    }

    function showMoment(idx) {
      readout.textContent = '';
      readout.className = 'readout';
      readout.appendChild(element('div', clockText(data.t0 + data.t[idx]), 'time'));
      if (gapRow[idx]) {
        readout.appendChild(element('div', 'Lücke: keine Datensätze', 'muted'));
        return;
      }
      columns.forEach(function (c) {
        var v = c.ys[idx];
        readout.appendChild(element('div', c.meta.label + ': ' + valueText(v === undefined ? null : v, c.meta.unit)));
      });
      var lat = data.lat[idx], lon = data.lon[idx];
      if (lat === null || lon === null) {
        readout.appendChild(element('div', 'keine Position', 'muted'));
        if (marker) marker.setStyle({ fillOpacity: 0.35 });
        return;
      }
      readout.appendChild(element('div', lat.toFixed(5) + ', ' + lon.toFixed(5), 'muted'));
      if (marker) {
        marker.setLatLng([lat, lon]);
        marker.setStyle({ fillOpacity: 1 });
        if (!map.getBounds().contains([lat, lon])) map.panTo([lat, lon]);
      }
    }

    function finishedDrawing() {
      pending--;
      if (pending === 0) {
        ready = true;
        finished();
      }
    }

    columns.forEach(function (c, k) {
      var s = c.meta;
      var section = element('section', null, 'chart');
      section.dataset.key = s.key;
      var title = element('h2', s.label);
      if (s.unit) {
        title.appendChild(document.createTextNode(' '));
        title.appendChild(element('span', '(' + s.unit + ')', 'unit'));
      }
      if (!c.any) title.appendChild(element('span', ' – keine Zahlenwerte im Zeitraum', 'unit'));
      section.appendChild(title);
      var holder = element('div', null, 'plot');
      section.appendChild(holder);
      box.appendChild(section);
      var drawn = false;
      var opts = {
        width: Math.max(200, box.clientWidth),
        height: height(),
        tzDate: tzDate,
        scales: { x: { time: true } },
        cursor: {
          sync: { key: sync.key, setSeries: false },
          drag: { x: true, y: false, setScale: true },
          y: false,
        },
        legend: { live: true },
        series: [
          {
            label: 'Zeit',
            value: function (u, v) { return v === null || v === undefined ? '–' : clockText(v * 1000); },
          },
          {
            label: s.label,
            stroke: cssColor('--s' + (k % 8), '#1f6feb'),
            width: 1.5,
            spanGaps: false,
            points: { show: false },
            value: function (u, v) { return valueText(v, s.unit); },
          },
        ],
        axes: [
          {
            stroke: textColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor, width: 1 },
            values: function (u, splits, axis, space, increment) {
              return splits.map(function (v) { return tickText(v, increment); });
            },
          },
          {
            stroke: textColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor, width: 1 }, size: 56,
            values: function (u, splits) {
              return splits.map(numberText);
            },
          },
        ],
        hooks: {
          setScale: [onScale],
          setCursor: [onCursor],
          draw: [function () {
            if (drawn) return;
            drawn = true;
            finishedDrawing();
          }],
        },
      };
      var plot = new uPlot(opts, [xs, c.ys], holder);
      plots.push(plot);
    });

    if (lastFix !== null) showMoment(lastFix);

    var resizing = false;
    window.addEventListener('resize', function () {
      if (resizing) return;
      resizing = true;
      requestAnimationFrame(function () {
        resizing = false;
        var width = Math.max(200, box.clientWidth);
        plots.forEach(function (p) { p.setSize({ width: width, height: height() }); });
        if (map) map.invalidateSize();
      });
    });
  }

  // Marks the moment the charts stand drawn (for the tests and the benchmark).
  function finished() {
    if (window.performance && performance.mark) performance.mark('verlauf-gezeichnet');
    box.dataset.drawn = 'true';
  }
})();
