// The bar chart of the distance per day above the reports' table, drawn by
// uPlot from the table's own rows (data-label, data-km): the page holds the
// figures once, and nothing from the data is ever read as markup.
(function () {
  "use strict";
  const box = document.getElementById("chart");
  const rows = Array.from(document.querySelectorAll("#days tbody tr"));
  if (!box || rows.length === 0 || typeof uPlot === "undefined") return;
  const labels = rows.map((r) => r.dataset.label || "");
  const km = rows.map((r) => Number(r.dataset.km) || 0);
  const xs = rows.map((_, i) => i);

  const style = getComputedStyle(document.documentElement);
  const text = getComputedStyle(document.body).color;
  const bar = style.getPropertyValue("--bar").trim() || "#2f6fd6";
  const grid = style.getPropertyValue("--line").trim() || "rgba(128,128,128,0.2)";
  const decimal = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 1, minimumFractionDigits: 1 });
  const whole = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 0 });
  const kmText = (v, step) => (step >= 1 ? whole : decimal).format(v) + " km";

  // At most one day label per 64 px, so that a month or a year stays readable.
  function labelEvery(width) {
    return Math.max(1, Math.ceil(labels.length / Math.max(1, Math.floor((width - 80) / 64))));
  }

  function options(width) {
    const every = labelEvery(width);
    return {
      width: width,
      height: width < 500 ? 180 : 220,
      legend: { show: false },
      cursor: { drag: { x: false, y: false }, points: { show: false } },
      scales: { x: { time: false, range: [-0.6, labels.length - 0.4] }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
      axes: [
        {
          stroke: text,
          grid: { show: false },
          ticks: { show: false },
          splits: () => xs.filter((i) => i % every === 0),
          values: (u, splits) => splits.map((i) => labels[i] || ""),
        },
        {
          stroke: text,
          grid: { stroke: grid, width: 1 },
          ticks: { show: false },
          size: 72,
          values: (u, splits) => {
            const step = splits.length > 1 ? splits[1] - splits[0] : 1;
            return splits.map((v) => kmText(v, step));
          },
        },
      ],
      series: [
        {},
        {
          label: "Strecke",
          fill: bar,
          stroke: bar,
          width: 0,
          paths: uPlot.paths.bars({ size: [0.7, 60], align: 0 }),
          points: { show: false },
        },
      ],
    };
  }

  const widthOf = () => Math.max(240, Math.floor(box.clientWidth));
  let plot = new uPlot(options(widthOf()), [xs, km], box);
  box.dataset.drawn = "1";
  let pending = 0;
  window.addEventListener("resize", () => {
    clearTimeout(pending);
    pending = setTimeout(() => {
      plot.destroy();
      plot = new uPlot(options(widthOf()), [xs, km], box);
    }, 150);
  });
})();
