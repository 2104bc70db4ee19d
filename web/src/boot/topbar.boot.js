// Runs inline before the first paint: the top bar's last settled layout, so
// it does not jump while it measures itself again. Only the desktop window's
// web storage is read (the browser view's values are the program's).
(function () {
  try {
    var shell = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ossler;
    var row = shell ? localStorage.getItem('tavelle-topbar-row') : null;
    if (row === 'wrap' || row === 'name-below' || row === 'one-line') {
      document.documentElement.setAttribute('data-topbar-row', row);
    }
  } catch (e) {
    /* measured again after the first paint */
  }
})();
