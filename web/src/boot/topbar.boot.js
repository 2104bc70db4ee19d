// Runs inline before the first paint: the top bar's last settled layout, so
// it does not jump while it measures itself again.
(function () {
  try {
    var row = localStorage.getItem('tavelle-topbar-row');
    if (row === 'wrap' || row === 'name-below' || row === 'one-line') {
      document.documentElement.setAttribute('data-topbar-row', row);
    }
  } catch (e) {
    /* measured again after the first paint */
  }
})();
