// Runs inline before the interface loads: picks the page language from the
// language cookie, else the browser's preferred languages, else English.
(function () {
  try {
    var SUPPORTED = ['en', 'de', 'de-x-sie'];
    var norm = function (v) {
      v = String(v).trim().toLowerCase();
      if (v === 'de-x-du') return 'de';
      return SUPPORTED.indexOf(v) >= 0 ? v : null;
    };
    var cookie = function (name) {
      var parts = document.cookie ? document.cookie.split(';') : [];
      for (var i = 0; i < parts.length; i++) {
        var eq = parts[i].indexOf('=');
        if (eq < 0 || parts[i].slice(0, eq).trim() !== name) continue;
        var v;
        try {
          v = decodeURIComponent(parts[i].slice(eq + 1));
        } catch (e) {
          continue;
        }
        var l = norm(v);
        if (l) return l;
      }
      return null;
    };
    var staging = /(^|\.)staging\./.test(String(location.hostname).toLowerCase());
    var lang = staging
      ? cookie('tavelle-lang-staging') || cookie('tavelle-locale')
      : cookie('tavelle-lang') || cookie('tavelle-locale');
    if (!lang) {
      var prefs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''];
      for (var j = 0; j < prefs.length && !lang; j++) {
        var tag = String(prefs[j]);
        lang = norm(tag) || norm(tag.split(/[-_]/)[0]);
      }
    }
    document.documentElement.setAttribute('lang', lang || 'en');
  } catch (e) {
    /* keep the default language */
  }
})();
