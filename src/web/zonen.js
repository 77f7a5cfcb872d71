// The zones in force on a map: /zonen.geojson drawn as light outlined areas
// below the markers, a Point with a radius as a circle, each with its name as
// tooltip (as text). Nothing without a zone file. Used by the map and the
// fleet view: RovelogZones.draw(map[, renderer]) — with the page's canvas
// renderer the zones are drawn on it behind its markers, else in a pane of
// their own below the route and markers.
(function () {
  'use strict';

  function nameTip(name) {
    var span = document.createElement('span');
    span.textContent = name;
    return span;
  }

  function draw(map, renderer) {
    if (typeof L === 'undefined' || typeof fetch === 'undefined') return Promise.resolve(0);
    var options = {};
    if (renderer) {
      options.renderer = renderer;
    } else {
      var pane = map.createPane('zones');
      pane.style.zIndex = 350;  // above the tiles, below the route and markers
      options.pane = 'zones';
      options.renderer = L.svg({ pane: 'zones' });
    }
    var style = getComputedStyle(document.documentElement);
    var color = style.getPropertyValue('--zone').trim() || '#0a7d70';
    var look = { color: color, weight: 1.5, opacity: 0.8, fillColor: color, fillOpacity: 0.08,
                 className: 'zone-area' };
    return fetch('/zonen.geojson')
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.json();
      })
      .then(function (collection) {
        var count = 0;
        var features = collection && Array.isArray(collection.features) ? collection.features : [];
        features.forEach(function (f) {
          if (!f || !f.geometry || !f.properties) return;
          var layer;
          var o = Object.assign({}, options, look);
          if (f.geometry.type === 'Point') {
            var c = f.geometry.coordinates;
            var radius = Number(f.properties.radius);
            if (!Array.isArray(c) || !(radius > 0)) return;
            layer = L.circle([c[1], c[0]], Object.assign(o, { radius: radius }));
          } else if (f.geometry.type === 'Polygon' || f.geometry.type === 'MultiPolygon') {
            layer = L.geoJSON(f, { style: function () { return o; }, pane: o.pane, renderer: o.renderer });
          } else {
            return;
          }
          if (typeof f.properties.name === 'string') {
            layer.bindTooltip(nameTip(f.properties.name), { sticky: true, className: 'zone-tooltip' });
          }
          layer.addTo(map);
          // On a shared canvas the zones go below what is already drawn.
          layer.bringToBack();
          count++;
        });
        return count;
      })
      .catch(function () {
        return 0;  // the map stays usable without its zones
      });
  }

  window.RovelogZones = { draw: draw };
})();
