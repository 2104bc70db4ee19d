// Runs inline before the first paint: the stored time-of-day theme, else the
// moment of the current hour (dusk when the system prefers dark, except at night).
// Only the desktop window's web storage is read: the browser view's values are
// the program's, and the interface applies the stored theme once it has them.
(function () {
  try {
    var MOMENTS = ['morning', 'noon', 'golden', 'twilight', 'dusk', 'night'];
    var stored = null;
    try {
      var shell = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ossler;
      stored = shell ? localStorage.getItem('tavelle-theme') : null;
    } catch (e) {
      stored = null;
    }
    var moment = stored;
    if (MOMENTS.indexOf(moment) < 0) {
      var h = new Date().getHours();
      moment = h < 6 ? 'night' : h < 11 ? 'morning' : h < 16 ? 'noon' : h < 19 ? 'golden' : h < 21 ? 'twilight' : h < 23 ? 'dusk' : 'night';
      var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
      if (dark && moment !== 'night') moment = 'dusk';
    }
    document.documentElement.setAttribute('data-theme', moment);
  } catch (e) {
    /* no theme attribute */
  }
})();
