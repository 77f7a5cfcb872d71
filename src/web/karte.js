// The map page: draws the route of /karte.geojson with Leaflet and fills the
// summary line; popups load a record's details from /karte/record/{id}.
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

  // A popup's content: a heading, then the record's details once loaded.
  function popupContent(heading, recordId) {
    var root = element('div', null, 'popup');
    root.appendChild(element('h2', heading));
    var body = element('div', 'lädt …', 'muted');
    root.appendChild(body);
    fetch('/karte/record/' + encodeURIComponent(recordId))
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.json();
      })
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

  function drawTrip(feature, bounds) {
    var p = feature.properties;
    var latlngs = feature.geometry.coordinates.map(function (c) {
      return [c[1], c[0]];
    });
    var line = L.polyline(latlngs, { color: routeColor, weight: 4, opacity: 0.85 }).addTo(map);
    line.on('click', function (e) {
      var i = nearest(latlngs, e.latlng);
      var heading = 'Fahrt, ' + p.distanceKm.toFixed(1) + ' km, ' + duration(p.durationS);
      L.popup().setLatLng(latlngs[i]).setContent(popupContent(heading, p.recordIds[i])).openOn(map);
    });
    bounds.extend(line.getBounds());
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
  }

  function draw(collection) {
    var bounds = L.latLngBounds([]);
    var trips = 0, stops = 0, km = 0, driving = 0, simplified = false;
    collection.features.forEach(function (f) {
      if (f.properties.kind === 'Fahrt') {
        trips++;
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
    var text = plural(trips, 'Fahrt', 'Fahrten') + ' · ' + km.toFixed(1) + ' km · Fahrzeit ' + duration(driving) +
        ' · ' + plural(stops, 'Halt', 'Halte');
    if (simplified) text += ' · Linien vereinfacht';
    show(text);
  }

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
    .catch(function (err) {
      show('Route nicht ladbar: ' + err.message, 'error');
    });
})();
