/*
 * Tests the CPU tensor: construction and shape checks, strided views (transpose, narrow, reshape),
 * concatenation, elementwise and broadcast arithmetic, axis sums and the matrix product. The
 * helpers wrap construction and readback so that a failed step prints its error message.
 * reference_product gives a double-precision product that matmul is compared with for four operand
 * layouts, and the product shapes are picked to reach different ways of cutting the work. The
 * poison test runs only in a build that defines TESSALOOM_POISON_OUTPUTS.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/random.hpp"
#include "core/tensor/tensor.hpp"

namespace tensor = tessaloom_core::tensor;
using tensor::Device;
using tensor::Shape;
using tensor::Tensor;

namespace {

// Builds a CPU tensor and unwraps it. The tests call it only where the value count matches the
// shape.
Tensor make(std::vector<float> values, Shape shape) {
  return Tensor::from_vec(std::move(values), std::move(shape), Device::cpu()).value();
}

// EXPECT_TRUE prints the error message before the unwrap, so a failing operation shows why. to_vec
// returns the values in the row-major order of the logical shape.
std::vector<float> host(const tessaloom_core::Result<Tensor>& t) {
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().display());
  return t.value().to_vec().value();
}

// Maps each uniform_double draw x to 2x - 1. The seed makes every product shape see the same
// operands on each run.
std::vector<float> random_values(std::size_t count, std::uint64_t seed) {
  auto rng = tessaloom_core::random::SeededRng::from_seed(seed);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(rng.uniform_double() * 2.0 - 1.0);
  return values;
}

// The product in 64 bits, row-major: the reference for the tiled BLAS product.
std::vector<double> reference_product(const std::vector<float>& a, const std::vector<float>& b, std::size_t m,
                                      std::size_t k, std::size_t n) {
  // The loop order i, p, j walks rows of b and c contiguously. Every term is accumulated in
  // double, so rounding in the reference stays well below that of the float product.
  std::vector<double> c(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t p = 0; p < k; ++p) {
      const double x = a[i * k + p];
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] += x * b[p * n + j];
    }
  }
  return c;
}

// Success becomes the text "no error", so a comparison against an expected message fails with a
// readable difference instead of reading an absent error.
std::string error_of(const tessaloom_core::Result<Tensor>& t) {
  return t.ok() ? std::string("no error") : t.error().display();
}

}  // namespace

TEST(Tensor, ConstructionChecksTheShape) {
  EXPECT_EQ(make({1, 2, 3, 4, 5, 6}, {2, 3}).shape(), (Shape{2, 3}));
  EXPECT_EQ(error_of(Tensor::from_vec({1, 2, 3}, {2, 2}, Device::cpu())),
            "3 values cannot fill a tensor of shape [2, 2] (4 elements)");
  // A zero-length axis is accepted and gives no values.
  EXPECT_EQ(host(Tensor::zeros({2, 0}, Device::cpu())).size(), 0u);
  const auto rank = make({1, 2, 3}, {3}).dims2();
  ASSERT_FALSE(rank.ok());
  EXPECT_EQ(rank.error().display(), "unexpected rank, expected 2 dimensions, got 1 with shape [3]");
  // Besides the message, the error carries the Tensor kind.
  EXPECT_EQ(rank.error().kind(), tessaloom_core::error::ErrorKind::Tensor);
}

TEST(Tensor, GeneratedValuesAndReadingInPlace) {
  const Tensor x = Tensor::generate({2, 2}, Device::cpu(), [](std::span<float> values) {
                     // Writes each element's flat index, so element 3 holds 3.
                     for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
                   }).value();
  EXPECT_EQ(x.host_values().value().size(), 4u);
  EXPECT_EQ(x.host_values().value()[3], 3.0f);
  // The transpose of a 2-by-2 tensor is not contiguous, so host_values refuses to read it in
  // place.
  EXPECT_EQ(x.t().value().host_values().error().display(), "reading a tensor in place: shape [2, 2] is not contiguous");
  // Row 1 of {0, 1; 2, 3} is {2, 3}. contiguous() copies the narrowed view before host reads it.
  EXPECT_EQ(host(x.narrow(0, 1, 1).value().contiguous()), (std::vector<float>{2, 3}));
}

// A build that poisons fresh outputs shows an element that a fill leaves unwritten.
TEST(Tensor, FreshStorageIsPoisonedWhereTheBuildAsksForIt) {
#ifdef TESSALOOM_POISON_OUTPUTS
  // The fill writes element 1 only. Element 0 must then hold the build's poison bit pattern, and
  // element 2 must read as NaN.
  const Tensor x = Tensor::generate({3}, Device::cpu(), [](std::span<float> values) { values[1] = 1.0f; }).value();
  const auto values = x.host_values().value();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(values[0]), 0x7FA5A5A5u);
  EXPECT_EQ(values[1], 1.0f);
  EXPECT_TRUE(std::isnan(values[2]));
#else
  GTEST_SKIP() << "outputs are poisoned only in a TESSALOOM_POISON_OUTPUTS build";
#endif
}

TEST(Tensor, ViewsShareStorageAndCopyInRowMajorOrder) {
  const Tensor x = make({1, 2, 3, 4, 5, 6}, {2, 3});
  const Tensor xt = x.t().value();
  EXPECT_FALSE(xt.is_contiguous());
  // x is {1, 2, 3; 4, 5, 6}, so its transpose read row by row is {1, 4; 2, 5; 3, 6}.
  EXPECT_EQ(host(xt.contiguous()), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(host(x.narrow(1, 1, 2)), (std::vector<float>{2, 3, 5, 6}));
  // Row 2 of the transpose is column 2 of x, {3, 6}.
  EXPECT_EQ(host(xt.narrow(0, 2, 1)), (std::vector<float>{3, 6}));
  // A narrow of length 0 is allowed even at start 2, the end of the axis.
  EXPECT_EQ(host(x.narrow(0, 2, 0)).size(), 0u);
  // Start 1 plus length 2 exceeds the 2 rows.
  EXPECT_EQ(error_of(x.narrow(0, 1, 2)), "narrow: entries 1 + 2 out of range for axis 0 of shape [2, 3]");
  // Reshaping a non-contiguous view keeps the logical row-major order, not the storage order.
  EXPECT_EQ(host(xt.reshape({6})), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(host(x.reshape({3, 2})), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The element counts 6 and 4 differ.
  EXPECT_EQ(error_of(x.reshape({4})), "cannot reshape [2, 3] (6 elements) into [4] (4 elements)");
  EXPECT_EQ(x.flatten().value().shape(), (Shape{6}));
}

TEST(Tensor, CatJoinsAlongEitherAxis) {
  const Tensor a = make({1, 2, 3, 4}, {2, 2});
  const Tensor b = make({5, 6}, {1, 2});
  const Tensor parts_rows[] = {a, b};
  EXPECT_EQ(host(Tensor::cat(parts_rows, 0)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The transpose of a is {1, 3; 2, 4}, and its column 1 is {3; 4}. Joining along axis 1 therefore
  // gives {1, 2, 3; 3, 4, 4}.
  const Tensor parts_cols[] = {a, a.t().value().narrow(1, 1, 1).value()};
  EXPECT_EQ(host(Tensor::cat(parts_cols, 1)), (std::vector<float>{1, 2, 3, 3, 4, 4}));
  const Tensor mismatched[] = {a, b};
  // When joining along axis 1 the other axis must match, and 2 rows against 1 row does not.
  EXPECT_EQ(error_of(Tensor::cat(mismatched, 1)), "cat: shapes [2, 2] and [1, 2] differ outside axis 1");
  EXPECT_EQ(error_of(Tensor::cat(std::span<const Tensor>{}, 0)), "cat of no tensors");
}

TEST(Tensor, ElementwiseAndBroadcastArithmetic) {
  const Tensor x = make({1, 2, 3, 4, 5, 6}, {2, 3});
  const Tensor row = make({10, 20, 30}, {1, 3});
  const Tensor column = make({100, 200}, {2, 1});
  // The [1, 3] row is subtracted from each row: 1 - 10 = -9 and 6 - 30 = -24.
  EXPECT_EQ(host(x.broadcast_sub(row)), (std::vector<float>{-9, -18, -27, -6, -15, -24}));
  EXPECT_EQ(host(x.broadcast_add(column)), (std::vector<float>{101, 102, 103, 204, 205, 206}));
  // A [2, 1] column against a rank-1 [3] tensor yields [2, 3], from 100 + 10 through 200 + 30, so
  // the rank-1 operand acts as a row.
  EXPECT_EQ(host(column.broadcast_add(row.reshape({3}).value())), (std::vector<float>{110, 120, 130, 210, 220, 230}));
  // Per column: 4 / 10 = 0.4, 5 / 20 = 0.25 and 6 / 30 = 0.2.
  EXPECT_EQ(host(x.broadcast_div(row)), (std::vector<float>{0.1f, 0.1f, 0.1f, 0.4f, 0.25f, 0.2f}));
  // Transposing the column twice gives the same shape through a view, so broadcasting is exercised
  // through strides as well.
  EXPECT_EQ(host(x.broadcast_mul(column.t().value().t().value())),
            (std::vector<float>{100, 200, 300, 800, 1000, 1200}));
  // The trailing sizes 3 and 2 differ, and neither is 1.
  EXPECT_EQ(error_of(x.broadcast_sub(make({1, 2}, {1, 2}))),
            "shapes [2, 3] and [1, 2] cannot be broadcast together in broadcast_sub");
  EXPECT_EQ(host(x.add(x)), (std::vector<float>{2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(host(x.t().value().mul(x.t().value())), (std::vector<float>{1, 16, 4, 25, 9, 36}));
  // sub does not broadcast; it requires equal shapes.
  EXPECT_EQ(error_of(x.sub(row)), "shape mismatch in sub, lhs: [2, 3], rhs: [1, 3]");
  // affine(a, b) maps x to a x + b, so -2 * 1 + 1 = -1.
  EXPECT_EQ(host(x.affine(-2.0f, 1.0f)), (std::vector<float>{-1, -3, -5, -7, -9, -11}));
  EXPECT_EQ(host(x.sqr()), (std::vector<float>{1, 4, 9, 16, 25, 36}));
  // clamp applies the lower bound first, so a negative upper bound wins everywhere.
  EXPECT_EQ(host(x.clamp(2.0f, 5.0f)), (std::vector<float>{2, 2, 3, 4, 5, 5}));
  EXPECT_EQ(host(x.clamp(3.0f, -1.0f)), (std::vector<float>(6, -1.0f)));
  const Tensor threshold = make({2, 2, 2, 5, 5, 5}, {2, 3});
  // lt yields 1 where x is below the threshold and 0 elsewhere: only 1 < 2 and 4 < 5 hold.
  const Tensor mask = x.lt(threshold).value();
  EXPECT_EQ(host(mask), (std::vector<float>{1, 0, 0, 1, 0, 0}));
  // where_cond takes the first operand where the mask is 1 and the second elsewhere, so cells 0
  // and 3 become 0.
  EXPECT_EQ(host(mask.where_cond(Tensor::zeros({2, 3}, Device::cpu()).value(), x)),
            (std::vector<float>{0, 2, 3, 0, 5, 6}));
}

TEST(Tensor, SumsAlongAnAxisKeepIt) {
  const Tensor x = make({1, 2, 3, 4, 5, 6}, {2, 3});
  // Summing along axis 0 keeps that axis with size 1, giving the column sums 1 + 4, 2 + 5 and 3 +
  // 6.
  const auto columns = x.sum_keepdim(0).value();
  EXPECT_EQ(columns.shape(), (Shape{1, 3}));
  EXPECT_EQ(columns.to_vec().value(), (std::vector<float>{5, 7, 9}));
  EXPECT_EQ(host(x.sum_keepdim(1)), (std::vector<float>{6, 15}));
  // Row sums of the transpose view are the column sums of x.
  EXPECT_EQ(host(x.t().value().sum_keepdim(1)), (std::vector<float>{5, 7, 9}));
  // A long axis is summed in chunks; 64-bit accumulation keeps small terms a 32-bit sum would lose.
  std::vector<float> values(20000, 1e-4f);
  values[0] = 1e4f;
  const Tensor tall = make(values, {20000, 1});
  const double expected = 1e4 + 19999 * static_cast<double>(1e-4f);
  // In float, 1e4 has a spacing near 0.001, so adding 1e-4 to it alone would round back to 1e4. In
  // double the 19999 small terms add about 2, and the test requires that result with one final
  // rounding to float.
  EXPECT_EQ(host(tall.sum_keepdim(0))[0], static_cast<float>(expected));
}

// Shapes that reach each way of cutting a product: one call, row tiles, column tiles, depth chunks.
class TensorProduct : public ::testing::TestWithParam<std::array<std::size_t, 3>> {};

TEST_P(TensorProduct, MatchesTheReferenceForEveryOperandLayout) {
  const auto [m, k, n] = GetParam();
  const std::vector<float> a = random_values(m * k, 1);
  const std::vector<float> b = random_values(k * n, 2);
  const std::vector<double> expected = reference_product(a, b, m, k, n);
  const Tensor ta = make(a, {m, k});
  const Tensor tb = make(b, {k, n});
  // The same operands stored transposed and viewed back.
  const Tensor ta_t = ta.t().value().contiguous().value().t().value();
  const Tensor tb_t = tb.t().value().contiguous().value().t().value();
  // All four pairings of row-major and column-major operands must give the same product.
  for (const auto& [lhs, rhs] : {std::pair{ta, tb}, std::pair{ta_t, tb}, std::pair{ta, tb_t}, std::pair{ta_t, tb_t}}) {
    const Tensor c = lhs.matmul(rhs).value();
    ASSERT_EQ(c.shape(), (Shape{m, n}));
    const std::vector<float> got = c.to_vec().value();
    for (std::size_t e = 0; e < got.size(); ++e) {
      // The tolerance grows with the depth at 1e-6 per summed term, so it is 0.04 at k = 40000.
      ASSERT_NEAR(got[e], expected[e], 1e-6 * static_cast<double>(k)) << "entry " << e;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, TensorProduct,
                         ::testing::Values(std::array<std::size_t, 3>{3, 4, 5},       // one call
                                           std::array<std::size_t, 3>{3000, 64, 40},  // row tiles
                                           std::array<std::size_t, 3>{20, 300, 1100},  // column tiles
                                           std::array<std::size_t, 3>{16, 40000, 16}));  // depth chunks

TEST(Tensor, ProductOfViewsAndEmptyShapes) {
  const Tensor x = make({1, 2, 3, 4, 5, 6}, {2, 3});
  // x x^T through the transpose view; a narrowed operand keeps its row stride.
  EXPECT_EQ(host(x.matmul(x.t().value())), (std::vector<float>{14, 32, 32, 77}));
  // Columns 1 and 2 of x times a column of ones give the row sums 2 + 3 = 5 and 5 + 6 = 11.
  EXPECT_EQ(host(x.narrow(1, 1, 2).value().matmul(make({1, 1}, {2, 1}))), (std::vector<float>{5, 11}));
  // [0, 3] times [3, 2] gives [0, 2], which has no values.
  EXPECT_EQ(host(Tensor::zeros({0, 3}, Device::cpu()).value().matmul(x.t().value())).size(), 0u);
  // An inner dimension of 0 gives a 2-by-2 result of zeros, so the output must be written even
  // though no term is summed.
  EXPECT_EQ(host(Tensor::zeros({2, 0}, Device::cpu()).value().matmul(Tensor::zeros({0, 2}, Device::cpu()).value())),
            (std::vector<float>(4, 0.0f)));
  // The 3 columns of x do not match the 2 rows of x.
  EXPECT_EQ(error_of(x.matmul(x)), "shape mismatch in matmul, lhs: [2, 3], rhs: [2, 3]");
}

TEST(Tensor, TheMetalSideCannotBeCreatedHere) {
  // In this build the Metal device cannot be created, and the failure has the Tensor kind. Moving
  // a CPU tensor to the CPU still succeeds.
  const auto metal = Device::metal(0);
  ASSERT_FALSE(metal.ok());
  EXPECT_EQ(metal.error().kind(), tessaloom_core::error::ErrorKind::Tensor);
  EXPECT_TRUE(make({1}, {1}).to_device(Device::cpu()).value().device().is_cpu());
}
