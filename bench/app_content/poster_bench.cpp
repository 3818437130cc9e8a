// One share poster (the theme's asset background and logo, a two-line message with a signature,
// the code box and the QR code of a referral link), 380 pixels wide as on the share-poster page:
//   BM_RenderPosterPng    painted offscreen at pixel ratio 1 and encoded as PNG, as a save or
//                         a share does it (goal: under 100 ms);
//   BM_RenderPosterImage  the painting alone;
//   BM_EncodePosterPng    the PNG encoding alone.
// Run: build/cmake/bench/bin/poster_bench (QT_QPA_PLATFORM defaults to offscreen).

#include "content_bench_main.h"

#include "app/content/posters/poster_canvas.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

std::unique_ptr<app::PosterCanvas> sharePoster() {
  app::service<app::LocaleModel>().loadShippedTable(QStringLiteral("en"));
  auto canvas = std::make_unique<app::PosterCanvas>();
  canvas->setType(QStringLiteral("share"));
  canvas->setMessage(
      QStringLiteral("I use it every day for work and for the films at home. "
                     "Join me with my code!"));
  canvas->setSignature(QStringLiteral("Ann"));
  canvas->setCode(QStringLiteral("100001"));
  canvas->setQrLink(QStringLiteral("https://plenvik.test/r?u=100001"));
  canvas->refresh();
  canvas->setWidth(380);
  canvas->setHeight(canvas->implicitHeight());
  return canvas;
}

void BM_RenderPosterPng(benchmark::State& state) {
  auto canvas = sharePoster();
  qint64 bytes = 0;
  for (auto _ : state) {
    const QByteArray png = canvas->renderPng();
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = double(bytes);
  state.counters["height"] = canvas->height();
  state.counters["asset_background"] = canvas->backgroundSource() == QLatin1String("asset");
  state.counters["qr_drawn"] = canvas->qrDrawn();
}
BENCHMARK(BM_RenderPosterPng)->Unit(benchmark::kMillisecond);

void BM_RenderPosterImage(benchmark::State& state) {
  auto canvas = sharePoster();
  for (auto _ : state) {
    const QImage image = canvas->renderImage();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_RenderPosterImage)->Unit(benchmark::kMillisecond);

void BM_EncodePosterPng(benchmark::State& state) {
  auto canvas = sharePoster();
  const QImage image = canvas->renderImage();
  for (auto _ : state) {
    const QByteArray png = app::pngBytes(image);
    benchmark::DoNotOptimize(png.data());
  }
}
BENCHMARK(BM_EncodePosterPng)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runContentBenchmarks(argc, argv); }
