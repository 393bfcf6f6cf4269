// Page elements the settings and chat pages make the same way.
(function () {
  'use strict';
  // A plain button (never a form's submit button) that runs onClick.
  function button(label, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }
  window.VobbinElements = { button: button };
})();
