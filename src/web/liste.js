// The first page of the message list follows the live stream: when records
// are stored, it reads the same page again and puts the new rows on top, as
// the server renders them, without reloading. Where the stream cannot be
// opened, the page reloads at the interval chosen under
// "Auto-Aktualisierung" instead, as it does without scripts.
(function () {
  'use strict';

  var page = document.body;
  var stream = page.dataset.live;
  var reloadSeconds = Number(page.dataset.refresh || 0);
  if (!stream) return;

  // At most one reading of the page a second, however many records come.
  var kMinGapMs = 1000;

  var fellBack = false;
  function reloadInstead() {
    if (fellBack || !(reloadSeconds > 0)) return;
    fellBack = true;
    setTimeout(function () {
      location.reload();
    }, reloadSeconds * 1000);
  }

  if (typeof EventSource === 'undefined' || typeof DOMParser === 'undefined') {
    reloadInstead();
    return;
  }

  function rowsOf(doc) {
    return doc.querySelector('.scroll > table > tbody');
  }

  function rowID(tr) {
    return Number(tr.cells[0].textContent);
  }

  // Brings this page to `doc`, the same page as read now: the new rows on
  // top, as many dropped at the end, and the counts and paging links.
  function update(doc) {
    var fresh = rowsOf(doc);
    if (!fresh) return;
    var mine = rowsOf(document);
    if (!mine) {
      var empty = document.querySelector('p.empty');
      var table = doc.querySelector('.scroll');
      if (!empty || !table) return;
      empty.replaceWith(document.adoptNode(table));
    } else {
      // Rows already shown stay as they are (unfolded, say); a new one goes
      // where its id belongs, also one that committed after a newer one.
      var shown = new Set();
      Array.prototype.forEach.call(mine.rows, function (tr) {
        shown.add(rowID(tr));
      });
      var rows = Array.prototype.slice.call(fresh.rows);
      var at = 0;
      rows.forEach(function (tr) {
        var id = rowID(tr);
        while (at < mine.rows.length && rowID(mine.rows[at]) > id) at++;
        if (shown.has(id)) return;
        mine.insertBefore(document.adoptNode(tr), mine.rows[at] || null);
        at++;
      });
      while (mine.rows.length > rows.length) mine.deleteRow(-1);
    }
    var stand = doc.querySelector('header .stand');
    if (stand) document.querySelector('header .stand').textContent = stand.textContent;
    var range = doc.querySelector('nav .range');
    var myRange = document.querySelector('nav .range');
    if (range && myRange) {
      myRange.textContent = range.textContent;
    } else if (range) {
      var paging = document.querySelector('nav > .group:last-child');
      paging.parentNode.insertBefore(document.adoptNode(range), paging);
    }
    var links = doc.querySelectorAll('nav > .group:last-child > a');
    var myLinks = document.querySelectorAll('nav > .group:last-child > a');
    for (var i = 0; i < links.length && i < myLinks.length; i++) {
      myLinks[i].setAttribute('href', links[i].getAttribute('href'));
      myLinks[i].setAttribute('aria-disabled', links[i].getAttribute('aria-disabled'));
    }
  }

  var lastRead = -Infinity;
  var timer = 0;
  var reading = false;
  var again = false;

  function read() {
    timer = 0;
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    lastRead = Date.now();
    fetch(location.href, { cache: 'no-store', credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        return res.text();
      })
      .then(function (html) {
        update(new DOMParser().parseFromString(html, 'text/html'));
      })
      .catch(function () {
        // The next record tries again.
      })
      .then(function () {
        reading = false;
        if (again) {
          again = false;
          schedule();
        }
      });
  }

  function schedule() {
    if (timer) return;
    timer = setTimeout(read, Math.max(0, lastRead + kMinGapMs - Date.now()));
  }

  var opened = false;
  var source = new EventSource(stream);
  source.addEventListener('open', function () {
    opened = true;
  });
  source.addEventListener('error', function () {
    // Before it ever opened, or refused for good: the browser does not try
    // again, the page reloads instead.
    if (!opened || source.readyState === EventSource.CLOSED) {
      source.close();
      reloadInstead();
    }
  });
  source.addEventListener('record', schedule);
  source.addEventListener('reload', function () {
    location.reload();
  });
})();
