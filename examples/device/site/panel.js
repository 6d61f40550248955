// Shows the device's state and toggles its LED through the JSON servlets.
async function show(state) {
  document.getElementById("temp").textContent = (state.temp_dc / 10).toFixed(1);
  document.getElementById("led").textContent = state.led ? "on" : "off";
}
async function refresh() {
  show(await (await fetch("api/state")).json());
}
document.getElementById("toggle").onclick = async () => {
  const led = document.getElementById("led").textContent === "on" ? 0 : 1;
  show(await (await fetch("api/led?on=" + led)).json());
};
refresh();
setInterval(refresh, 2000);
