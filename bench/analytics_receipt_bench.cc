// Reading the purchase records of a 1 MB store receipt (records spread through random bytes, and
// records back to back) against the floor of a plain scan of the same bytes for a two-byte
// pattern with memchr.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "analytics/audiences/purchases/APMInAppPurchaseItem.h"
#include "bench/ratio_reporter.h"
#include "tests/support/der_builder.h"

namespace {

namespace der = testing_support::der;

// 1 MiB, 1,048,576 bytes, the size of both receipts.
constexpr std::size_t kReceiptSize = 1 << 20;
constexpr int kRecords = 64;

const platform::Data& receipt() {
  static const platform::Data data = [] {
    // A fixed seed, so the filler bytes are the same on every run.
    std::mt19937 random(11);
    // Each record gets a slot of 1,048,576 / 64 = 16,384 bytes, and random bytes fill each slot
    // after its record, so while a record fits its slot, record i starts at byte i × 16,384.
    const std::size_t gap = kReceiptSize / kRecords;
    der::Bytes bytes;
    for (int i = 0; i < kRecords; ++i) {
      der::InAppRecord record;
      record.productID = "com.example.product." + std::to_string(i);
      record.transactionID = std::to_string(1000000000 + i);
      record.originalTransactionID = record.transactionID;
      record.purchaseDate = "2024-03-01T10:00:00Z";
      record.purchaseType = i % 4;
      record.webOrderLineItemID = 1000000000000 + i;
      const der::Bytes encoded = der::inAppRecord(record);
      bytes.insert(bytes.end(), encoded.begin(), encoded.end());
      while (bytes.size() < (i + 1) * gap) bytes.push_back(static_cast<std::uint8_t>(random()));
    }
    // Cuts the buffer to exactly kReceiptSize in case the last record ran past its slot.
    bytes.resize(kReceiptSize);
    return platform::Data(std::move(bytes));
  }();
  return data;
}

// The same size of nothing but records back to back, every field present: the most pattern
// work per byte that well-formed records ask for.
const platform::Data& denseReceipt() {
  static const platform::Data data = [] {
    der::Bytes bytes;
    // Records are appended until the buffer reaches 1 MiB; the resize below then cuts the last
    // one, so the receipt ends in a partial record.
    for (int i = 0; bytes.size() < kReceiptSize; ++i) {
      der::InAppRecord record;
      record.productID = "p" + std::to_string(i);
      record.transactionID = std::to_string(i);
      record.originalTransactionID = record.transactionID;
      record.purchaseDate = "2024-03-01T10:00:00Z";
      record.originalPurchaseDate = record.purchaseDate;
      record.subscriptionExpirationDate = record.purchaseDate;
      record.cancellationDate = record.purchaseDate;
      record.purchaseType = 3;
      record.freeTrial = 1;
      record.introductoryOffer = 0;
      record.webOrderLineItemID = 1000000000000 + i;
      const der::Bytes encoded = der::inAppRecord(record);
      bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    bytes.resize(kReceiptSize);
    return platform::Data(std::move(bytes));
  }();
  return data;
}

void scan(benchmark::State& state, const platform::Data& data) {
  std::size_t items = 0;
  for (auto _ : state) {
    const auto read = APMReadPurchaseItems(data);
    // A failed read counts as zero records; the counter reports the count from the last iteration.
    items = read ? read->size() : 0;
    benchmark::DoNotOptimize(items);
  }
  // Bytes processed is the whole receipt per iteration, so throughput compares directly with the
  // floor's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.length()));
  state.counters["records"] = static_cast<double>(items);
}

// Every place the byte pair 2, 2 (the start of each field pattern) occurs.
void floorScan(benchmark::State& state, const platform::Data& data) {
  std::size_t matches = 0;
  for (auto _ : state) {
    // Reset per iteration so the result is one scan's matches, not a running total.
    matches = 0;
    const std::uint8_t* at = data.bytes();
    const std::uint8_t* end = data.bytes() + data.length();
    while (at < end) {
      // memchr jumps to the next byte 2; a following 2 counts a match, and stepping on by one byte
      // means 2, 2, 2 counts as two matches.
      at = static_cast<const std::uint8_t*>(std::memchr(at, 2, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
      // The bound check keeps a 2 in the last byte from reading past the buffer.
      if (at + 1 < end && at[1] == 2) ++matches;
      ++at;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.length()));
}

void ReceiptScan_Project(benchmark::State& state) { scan(state, receipt()); }
void ReceiptScan_Floor(benchmark::State& state) { floorScan(state, receipt()); }
void DenseRecords_Project(benchmark::State& state) { scan(state, denseReceipt()); }
void DenseRecords_Floor(benchmark::State& state) { floorScan(state, denseReceipt()); }

}  // namespace

// Each receipt is read both ways, so each project run has a floor run on the same bytes.
BENCHMARK(ReceiptScan_Project)->Unit(benchmark::kMillisecond);
BENCHMARK(ReceiptScan_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(DenseRecords_Project)->Unit(benchmark::kMillisecond);
BENCHMARK(DenseRecords_Floor)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
