# The shaders of the GPU component as the tests compile them: each kernel with the specialisations
# the tests run (the host's own placeholder replacements and pipeline names).

foreach(spec 1:1 3:15 3:64 56:15 57:15 128:1 128:64)
  string(REPLACE ":" ";" spec ${spec})
  list(GET spec 0 d)
  list(GET spec 1 k)
  tessaloom_shader(knn_tiled_d${d}_k${k} FILE gpu/kernels/knn/knn_shaders.hpp TAG knn_tiled
                   REPLACE __NDIMS__ ${d} __K__ ${k} "knn_tiled(" "knn_tiled_d${d}_k${k}("
                   FUNCTIONS knn_tiled_d${d}_k${k} knn_tiled)
endforeach()

foreach(spec 8:1 8:15 56:15 56:64)
  string(REPLACE ":" ";" spec ${spec})
  list(GET spec 0 ndp)
  list(GET spec 1 k)
  tessaloom_shader(knn_simd_d${ndp}_k${k} FILE gpu/kernels/knn/knn_shaders.hpp TAG knn_simd
                   REPLACE __NDP__ ${ndp} __CT__ 32u __K__ ${k} "knn_simd(" "knn_simd_d${ndp}_k${k}("
                   FUNCTIONS knn_simd_d${ndp}_k${k} knn_simd)
endforeach()

tessaloom_shader(knn_select FILE gpu/kernels/knn/knn_shaders.hpp TAG knn_select FUNCTIONS knn_select knn_select)

tessaloom_shader(test_square FILE tests/cpp/gpu/test_shaders.hpp TAG test_square FUNCTIONS square square)
tessaloom_shader(test_lane_probe FILE tests/cpp/gpu/test_shaders.hpp TAG test_lane_probe FUNCTIONS lane_probe lane_probe)

tessaloom_shader(umap_sgd_epoch FILE gpu/kernels/umap/umap_sgd_shader.hpp TAG umap_sgd_epoch
                 FUNCTIONS umap_sgd_epoch umap_sgd_epoch)

tessaloom_shader(point_render FILE gpu/kernels/raster/render_points_shader.hpp TAG point_render
                 FUNCTIONS point_vertex point_vertex point_fragment point_fragment)
