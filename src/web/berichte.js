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

  // At most about one label per 40 px, so that a month or a year stays readable.
  function labelEvery(width) {
    return Math.max(1, Math.ceil(labels.length / Math.max(1, Math.floor(width / 44))));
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
          size: 56,
          values: (u, splits) => splits.map((v) => decimal.format(v) + " km"),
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
