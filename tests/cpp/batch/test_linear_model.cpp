/*
 * Checks the batch-correction helpers: how gene blocks are sized for a number of cells, when a
 * dense result is too large for the memory budget, how a CSR matrix is read out by columns, and
 * when a covariate design is refused or inverted. Regress-out and ComBat must give the same
 * results, to rounding, with whole blocks and with one-gene blocks, and ComBat must name an empty
 * batch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/base/random.hpp"
#include "core/batch/combat.hpp"
#include "core/batch/design.hpp"
#include "core/batch/gene_blocks.hpp"
#include "core/batch/regress_out.hpp"

namespace batch = tessaloom_core::batch;
using tessaloom_core::Array2;
using tessaloom_core::sparse::CsrMatrix;
using tessaloom_core::tensor::Device;

namespace {

// A sparse cells x genes matrix of small counts, about a third of the entries stored.
CsrMatrix random_counts(std::size_t cells, std::size_t genes, std::uint64_t seed) {
  auto rng = tessaloom_core::random::SeededRng::from_seed(seed);
  std::vector<float> dense(cells * genes);
  // A value below 20 is drawn only when a draw below 3 gives 0, so about two entries in three are
  // zero; a seed gives the same matrix each run.
  for (float& v : dense) v = rng.sample_below(3) == 0 ? static_cast<float>(rng.sample_below(20)) : 0.0f;
  return CsrMatrix::from_dense(dense, cells, genes).value();
}

}  // namespace

TEST(GeneBlocks, WidthsFollowTheElementLimit) {
  // For 1000 cells the expected width is 8388 genes, so 50000 genes take six blocks and the last
  // runs from 5 x 8388 = 41940 to 50000.
  const auto blocks = batch::gene_blocks(1000, 50000);
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0].end, 8388u);
  EXPECT_EQ(blocks.back().start, 5u * 8388u);
  EXPECT_EQ(blocks.back().end, 50000u);
  const auto narrow = batch::gene_blocks(10000000, 5);
  ASSERT_EQ(narrow.size(), 5u);
  for (const auto& b : narrow) EXPECT_EQ(b.width(), 1u);
  // Zero genes give no block at all, while zero cells still give one block.
  EXPECT_TRUE(batch::gene_blocks(7, 0).empty());
  EXPECT_EQ(batch::gene_blocks(0, 3).size(), 1u);
}

TEST(GeneBlocks, BudgetOfSixteenGibAndTheFallback) {
  const std::uint64_t budget = batch::result_budget_for(std::uint64_t{16} << 30);
  EXPECT_EQ(budget, static_cast<std::uint64_t>(17179869184.0 * 0.6 * 0.25));
  // The budget is 16 GiB x 0.6 x 0.25 = 2576980377 elements: 100000 x 30000 = 3e9 exceeds it while
  // 100000 x 20000 = 2e9 fits, and the message shows both at 4 bytes each, 9.6 and 11.2 GiB.
  const auto refused = batch::check_result_budget(100000, 30000, budget);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "expected a dense result within 9.6 GiB, 60% of this machine's memory, got 100000 cells x 30000 genes "
            "needs 11.2 GiB");
  EXPECT_TRUE(batch::check_result_budget(100000, 20000, budget).ok());
  // A memory reading of 0 falls back to a fixed budget of 2^31.
  EXPECT_EQ(batch::result_budget_for(0), std::uint64_t{1} << 31);
  // The element count saturates instead of wrapping.
  EXPECT_FALSE(batch::check_result_budget(std::uint64_t{1} << 40, std::uint64_t{1} << 40, budget).ok());
}

TEST(ColumnBlocks, BlocksMatchTheDenseMatrixAndLaterEntriesWin) {
  // Row 0 stores gene 1 twice: the later value must win, as in the row-wise densification.
  const CsrMatrix m = CsrMatrix::create({0, 3, 4, 4}, {1, 2, 1, 0}, {5.0f, 6.0f, 7.0f, 8.0f}, 3).value();
  const auto columns = batch::ColumnBlocks::from_csr(m);
  const Array2<float> block = columns.block(1, 3);
  EXPECT_EQ(block.rows(), 3u);
  // Rows are 0: (1, 5), (2, 6), (1, 7); 1: (0, 8); 2: nothing, so genes 1 and 2 give 7, 6 for row
  // 0 in row-major order and zeros for the other rows.
  EXPECT_EQ(std::vector<float>(block.flat().begin(), block.flat().end()),
            (std::vector<float>{7.0f, 6.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  const Array2<float> all = columns.block(0, 3);
  EXPECT_EQ(std::vector<float>(all.flat().begin(), all.flat().end()), m.densify_rows(0, 3));
}

TEST(Design, PivotsNameTheDependentColumn) {
  // Columns: 1, a, 2a - 1 (a combination of the first two), b.
  Array2<float> x(6, 4);
  const float a[] = {0.5f, 1.0f, 3.0f, -2.0f, 0.0f, 4.0f};
  const float b[] = {1.0f, 0.0f, 1.0f, 2.0f, 5.0f, 1.0f};
  for (std::size_t i = 0; i < 6; ++i) {
    x(i, 0) = 1.0f;
    x(i, 1) = a[i];
    // Column 2 equals 2 x column 1 - column 0; the expected error names it, not the independent
    // column 3.
    x(i, 2) = 2.0f * a[i] - 1.0f;
    x(i, 3) = b[i];
  }
  const auto refused = batch::Design::create(x.view(), Device::cpu());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "covariates must be a design of full column rank, got column 2 is a linear combination of the columns "
            "before it");
  Array2<float> zero_column(4, 2);
  // Column 1 is never written and stays zero, which also counts as a combination of column 0.
  for (std::size_t i = 0; i < 4; ++i) zero_column(i, 0) = 1.0f;
  EXPECT_EQ(batch::Design::create(zero_column.view(), Device::cpu()).error().display(),
            "covariates must be a design of full column rank, got column 1 is a linear combination of the columns "
            "before it");
}

TEST(Design, SolveIsTheLeastSquaresInverse) {
  Array2<float> x(5, 2);
  for (std::size_t i = 0; i < 5; ++i) {
    x(i, 0) = 1.0f;
    x(i, 1) = static_cast<float>(i);
  }
  const auto design = batch::Design::create(x.view(), Device::cpu());
  ASSERT_TRUE(design.ok());
  // solve . x is the identity.
  const auto product = design.value().solve().matmul(design.value().x()).value().to_vec().value();
  EXPECT_NEAR(product[0], 1.0f, 1e-6f);
  EXPECT_NEAR(product[1], 0.0f, 1e-6f);
  EXPECT_NEAR(product[2], 0.0f, 1e-6f);
  EXPECT_NEAR(product[3], 1.0f, 1e-6f);
}

// BLAS may round a product differently by its size, so blocks agree to rounding, not bits.
void expect_close(const Array2<float>& a, const Array2<float>& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a.flat()[i], b.flat()[i], 1e-5f * (1.0f + std::abs(a.flat()[i]))) << i;
  }
}

// Narrow gene blocks give the result of one block: every gene is fitted on its own.
TEST(Corrections, BlocksOfOneGeneMatchOneBlock) {
  const CsrMatrix m = random_counts(40, 9, 3);
  Array2<float> covariates(40, 1);
  for (std::size_t i = 0; i < 40; ++i) covariates(i, 0) = static_cast<float>(i % 7);
  std::vector<std::uint32_t> labels(40);
  for (std::size_t i = 0; i < 40; ++i) labels[i] = static_cast<std::uint32_t>(i % 3);
  const batch::MemoryLimits whole{std::uint64_t{1} << 30, batch::kBlockElements};
  // A limit of 40 elements over 40 cells leaves one gene per block, so each of the 9 genes is
  // fitted alone.
  const batch::MemoryLimits narrow{std::uint64_t{1} << 30, 40};

  const auto regressed = batch::regress_out_csr(m, covariates.view(), Device::cpu(), whole);
  const auto regressed_narrow = batch::regress_out_csr(m, covariates.view(), Device::cpu(), narrow);
  ASSERT_TRUE(regressed.ok() && regressed_narrow.ok());
  expect_close(regressed.value(), regressed_narrow.value());

  const auto corrected = batch::combat_csr(m, labels, 3, covariates.view(), Device::cpu(), whole);
  const auto corrected_narrow = batch::combat_csr(m, labels, 3, covariates.view(), Device::cpu(), narrow);
  ASSERT_TRUE(corrected.ok() && corrected_narrow.ok());
  expect_close(corrected.value(), corrected_narrow.value());
}

TEST(Combat, AHugeBatchCountFailsWithoutCountingEveryBatch) {
  const CsrMatrix m = random_counts(6, 3, 1);
  const std::vector<std::uint32_t> labels{0, 0, 1, 1, 2, 2};
  const auto refused = batch::combat_csr(m, labels, std::uint64_t{1} << 62, std::nullopt, Device::cpu());
  ASSERT_FALSE(refused.ok());
  // Labels only reach 2, so the expected message names batch 3 with 0 cells instead of anything
  // about 2^62 batches.
  EXPECT_EQ(refused.error().display(), "batch must be at least 2 cells in every batch, got batch 3 has 0");
}
