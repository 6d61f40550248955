// A classic script: runs as soon as the page is parsed up to it.
window.classicRan = true;
document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('classic').textContent = 'classic script ran';
});
