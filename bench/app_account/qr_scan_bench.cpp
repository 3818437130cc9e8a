// The QR scanner's frames (1280 × 720, a sign-in code held up in the middle):
// - DecodeFrame: one camera frame read by ZXing-cpp, as the decoder's thread does it (goal: under
//   30 ms).
// - DecodeFrameNoCode: a frame without a code (the common case while the user aims).
// - FrameOnGuiThread: what the GUI thread does per frame meanwhile while the decoder is busy:
//   the hand-over to the busy decoder (dropped) and the preview's conversion for painting
//   (goal: under 16 ms).

#include "app/account/qr_decoder.h"
#include "app/shell/qr_image.h"

#include <QGuiApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

namespace {

QImage cameraPicture(bool withCode) {
  QImage picture(1280, 720, QImage::Format_RGB32);
  picture.fill(QColor(110, 110, 110));
  if (withCode) {
    QPainter painter(&picture);
    painter.drawImage(
        460, 180,
        app::qrImage(QStringLiteral("0123456789abcdef0123456789abcdef"), 360, app::QrLevel::low));
  }
  return picture;
}

void DecodeFrame(benchmark::State& state) {
  const QVideoFrame frame = app::videoFrameOf(cameraPicture(true));
  for (auto _ : state) {
    const auto text = app::decodeQrFrame(frame);
    if (!text) state.SkipWithError("no code read");
    benchmark::DoNotOptimize(text);
  }
}

void DecodeFrameNoCode(benchmark::State& state) {
  const QVideoFrame frame = app::videoFrameOf(cameraPicture(false));
  for (auto _ : state) benchmark::DoNotOptimize(app::decodeQrFrame(frame));
}

void FrameOnGuiThread(benchmark::State& state) {
  const QImage picture = cameraPicture(true);
  app::QrFrameDecoder decoder;
  decoder.offer(app::videoFrameOf(picture));  // busy from here on: later frames are dropped
  for (auto _ : state) {
    // A new frame each time, as the camera delivers them (a frame keeps its converted image).
    state.PauseTiming();
    const QVideoFrame frame = app::videoFrameOf(picture);
    state.ResumeTiming();
    benchmark::DoNotOptimize(decoder.offer(frame));
    benchmark::DoNotOptimize(frame.toImage());
  }
}

BENCHMARK(DecodeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeFrameNoCode)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameOnGuiThread)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
