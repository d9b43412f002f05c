// What turning a campaign link with 20 query parameters into the campaign event's parameters
// costs (the bounds, the query split, the required keys, the mapping table and the click
// identifiers) against the floor of splitting the same query string alone. Ratio printed at
// the end.
#include <string>

#include <benchmark/benchmark.h>

#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "bench/ratio_reporter.h"

namespace {

const std::string& campaignLink() {
  static const std::string link = [] {
    std::string url = "https://example.com/landing?utm_source=newsletter&utm_medium=email"
                      "&utm_campaign=spring%20sale&utm_term=shoes&utm_content=banner"
                      "&utm_id=42&gclid=Cj0KCQ&gbraid=0AAAAA&dclid=CLX&srsltid=AfmB"
                      "&aclid=ac1&anid=an1&cis=web&cp1=p1&sfmc_id=sf1"
                      "&utm_creative_format=video&utm_marketing_tactic=remarketing"
                      "&utm_source_platform=ads&ref=home&lang=en";
    return url;
  }();
  return link;
}

void CampaignLink_Project(benchmark::State& state) {
  const std::string& link = campaignLink();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        APMMeasurement::campaignParametersFromURL(link, std::nullopt, std::nullopt, false));
  }
}

void CampaignLink_Floor(benchmark::State& state) {
  const std::string& link = campaignLink();
  const std::string query = link.substr(link.find('?') + 1);
  for (auto _ : state) benchmark::DoNotOptimize(apm_dictionaryWithHttpArgumentsString(query));
}

}  // namespace

BENCHMARK(CampaignLink_Project)->Unit(benchmark::kMicrosecond);
BENCHMARK(CampaignLink_Floor)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
