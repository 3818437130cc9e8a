// The phone field's country list (every country offered: "phone_countries" empty):
// - CountryListFirstTap: the first tap of the process: the names of every country read from
//   ICU, the dial codes from the phone number library, the list ordered and its rows made
//   (reported once, as "first_tap_ms").
// - CountryListTap: a later tap: the list ordered and its rows made.
// - FilterKeystroke: one keystroke of the search field: the rows of the ordered list that hold
//   the text ("un").

#include "app/account/phone_number_input.h"
#include "app/core/app_config.h"
#include "app/core/service_locator.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

namespace {

void CountryListFirstTap(benchmark::State& state) {
  static double firstMs = -1;
  for (auto _ : state) {
    if (firstMs < 0) {
      QElapsedTimer timer;
      timer.start();
      const auto countries = app::phoneCountries({}, QStringLiteral("zh_hans"));
      benchmark::DoNotOptimize(app::phoneCountryRows(countries, QString()));
      firstMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    }
  }
  state.counters["first_tap_ms"] = firstMs;
}

void CountryListTap(benchmark::State& state) {
  for (auto _ : state) {
    const auto countries = app::phoneCountries({}, QStringLiteral("en"));
    benchmark::DoNotOptimize(app::phoneCountryRows(countries, QString()));
  }
}

void FilterKeystroke(benchmark::State& state) {
  const auto countries = app::phoneCountries({}, QStringLiteral("en"));
  for (auto _ : state) benchmark::DoNotOptimize(app::phoneCountryRows(countries, "un"));
}

BENCHMARK(CountryListFirstTap)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(CountryListTap)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterKeystroke)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  app::service<app::RemoteConfig>().keyMap.insert(QStringLiteral("phone_countries"), QString());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  app::ServiceLocator::instance().reset();
  return 0;
}
