// The narrow Metal interface (gpu/metal.hpp) over the system framework. Built only where Metal is
// (Objective-C++ with automatic reference counting): each object holds one strong reference to its
// Metal object, released with the last std::shared_ptr.
#include "gpu/metal.hpp"

#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#include <string>

namespace tessaloom_gpu::metal {

namespace {

std::string text_of(NSError* error) {
  if (error == nil) return "unknown Metal error";
  const char* text = [[error localizedDescription] UTF8String];
  return text != nullptr ? std::string(text) : std::string("unknown Metal error");
}

NSString* ns_string(std::string_view text) {
  NSString* out = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return out != nil ? out : @"";
}

class AppleBuffer final : public Buffer {
 public:
  explicit AppleBuffer(id<MTLBuffer> buffer) : buffer(buffer) {}
  void* contents() override { return [buffer contents]; }
  const void* contents() const override { return [buffer contents]; }
  std::size_t length() const override { return [buffer length]; }
  id<MTLBuffer> buffer;
};

class AppleTexture final : public Texture {
 public:
  explicit AppleTexture(id<MTLTexture> texture) : texture(texture) {}
  std::size_t width() const override { return [texture width]; }
  std::size_t height() const override { return [texture height]; }
  void get_bytes(void* out, std::size_t bytes_per_row) const override {
    [texture getBytes:out bytesPerRow:bytes_per_row fromRegion:MTLRegionMake2D(0, 0, width(), height()) mipmapLevel:0];
  }
  id<MTLTexture> texture;
};

class AppleFunction final : public Function {
 public:
  explicit AppleFunction(id<MTLFunction> function) : function(function) {}
  id<MTLFunction> function;
};

class AppleLibrary final : public Library {
 public:
  explicit AppleLibrary(id<MTLLibrary> library) : library_(library) {}
  std::shared_ptr<Function> function(std::string_view name) override {
    id<MTLFunction> found = [library_ newFunctionWithName:ns_string(name)];
    return found != nil ? std::make_shared<AppleFunction>(found) : nullptr;
  }

 private:
  id<MTLLibrary> library_;
};

class AppleComputePipeline final : public ComputePipelineState {
 public:
  explicit AppleComputePipeline(id<MTLComputePipelineState> state) : state(state) {}
  std::size_t max_total_threads_per_threadgroup() const override { return [state maxTotalThreadsPerThreadgroup]; }
  id<MTLComputePipelineState> state;
};

class AppleRenderPipeline final : public RenderPipelineState {
 public:
  explicit AppleRenderPipeline(id<MTLRenderPipelineState> state) : state(state) {}
  id<MTLRenderPipelineState> state;
};

id<MTLBuffer> native(const std::shared_ptr<Buffer>& buffer) { return static_cast<AppleBuffer&>(*buffer).buffer; }

class AppleComputeEncoder final : public ComputeCommandEncoder {
 public:
  explicit AppleComputeEncoder(id<MTLComputeCommandEncoder> encoder) : encoder_(encoder) {}
  void set_pipeline(std::shared_ptr<ComputePipelineState> pipeline) override {
    [encoder_ setComputePipelineState:static_cast<AppleComputePipeline&>(*pipeline).state];
  }
  void set_buffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t index) override {
    [encoder_ setBuffer:native(buffer) offset:offset atIndex:index];
  }
  void set_bytes(const void* bytes, std::size_t length, std::size_t index) override {
    [encoder_ setBytes:bytes length:length atIndex:index];
  }
  void set_threadgroup_memory_length(std::size_t length, std::size_t index) override {
    [encoder_ setThreadgroupMemoryLength:length atIndex:index];
  }
  void dispatch_threadgroups(std::size_t groups, std::size_t threads) override {
    [encoder_ dispatchThreadgroups:MTLSizeMake(groups, 1, 1) threadsPerThreadgroup:MTLSizeMake(threads, 1, 1)];
  }
  void dispatch_threads(std::size_t grid, std::size_t threads) override {
    [encoder_ dispatchThreads:MTLSizeMake(grid, 1, 1) threadsPerThreadgroup:MTLSizeMake(threads, 1, 1)];
  }
  void end_encoding() override { [encoder_ endEncoding]; }

 private:
  id<MTLComputeCommandEncoder> encoder_;
};

class AppleRenderEncoder final : public RenderCommandEncoder {
 public:
  explicit AppleRenderEncoder(id<MTLRenderCommandEncoder> encoder) : encoder_(encoder) {}
  void set_pipeline(std::shared_ptr<RenderPipelineState> pipeline) override {
    [encoder_ setRenderPipelineState:static_cast<AppleRenderPipeline&>(*pipeline).state];
  }
  void set_vertex_buffer(std::shared_ptr<Buffer> buffer, std::size_t offset, std::size_t index) override {
    [encoder_ setVertexBuffer:native(buffer) offset:offset atIndex:index];
  }
  void set_vertex_bytes(const void* bytes, std::size_t length, std::size_t index) override {
    [encoder_ setVertexBytes:bytes length:length atIndex:index];
  }
  void set_fragment_bytes(const void* bytes, std::size_t length, std::size_t index) override {
    [encoder_ setFragmentBytes:bytes length:length atIndex:index];
  }
  void draw_points(std::size_t start, std::size_t count) override {
    [encoder_ drawPrimitives:MTLPrimitiveTypePoint vertexStart:start vertexCount:count];
  }
  void end_encoding() override { [encoder_ endEncoding]; }

 private:
  id<MTLRenderCommandEncoder> encoder_;
};

class AppleCommandBuffer final : public CommandBuffer {
 public:
  explicit AppleCommandBuffer(id<MTLCommandBuffer> commands) : commands_(commands) {}
  std::shared_ptr<ComputeCommandEncoder> compute_command_encoder() override {
    return std::make_shared<AppleComputeEncoder>([commands_ computeCommandEncoder]);
  }
  std::shared_ptr<RenderCommandEncoder> render_command_encoder(const RenderPassDescriptor& pass) override {
    MTLRenderPassDescriptor* descriptor = [MTLRenderPassDescriptor renderPassDescriptor];
    descriptor.colorAttachments[0].texture = static_cast<AppleTexture&>(*pass.target).texture;
    descriptor.colorAttachments[0].loadAction = MTLLoadActionClear;
    descriptor.colorAttachments[0].storeAction = MTLStoreActionStore;
    descriptor.colorAttachments[0].clearColor =
        MTLClearColorMake(pass.clear_colour[0], pass.clear_colour[1], pass.clear_colour[2], pass.clear_colour[3]);
    return std::make_shared<AppleRenderEncoder>([commands_ renderCommandEncoderWithDescriptor:descriptor]);
  }
  void commit() override { [commands_ commit]; }
  void wait_until_completed() override { [commands_ waitUntilCompleted]; }
  CommandBufferStatus status() const override {
    switch ([commands_ status]) {
      case MTLCommandBufferStatusNotEnqueued: return CommandBufferStatus::NotEnqueued;
      case MTLCommandBufferStatusEnqueued: return CommandBufferStatus::Enqueued;
      case MTLCommandBufferStatusCommitted: return CommandBufferStatus::Committed;
      case MTLCommandBufferStatusScheduled: return CommandBufferStatus::Scheduled;
      case MTLCommandBufferStatusCompleted: return CommandBufferStatus::Completed;
      case MTLCommandBufferStatusError: return CommandBufferStatus::Error;
    }
    return CommandBufferStatus::Error;
  }

 private:
  id<MTLCommandBuffer> commands_;
};

class AppleQueue final : public CommandQueue {
 public:
  explicit AppleQueue(id<MTLCommandQueue> queue) : queue_(queue) {}
  std::shared_ptr<CommandBuffer> command_buffer() override {
    return std::make_shared<AppleCommandBuffer>([queue_ commandBuffer]);
  }

 private:
  id<MTLCommandQueue> queue_;
};

MTLBlendFactor native(BlendFactor factor) {
  switch (factor) {
    case BlendFactor::Zero: return MTLBlendFactorZero;
    case BlendFactor::One: return MTLBlendFactorOne;
    case BlendFactor::SourceAlpha: return MTLBlendFactorSourceAlpha;
    case BlendFactor::OneMinusSourceAlpha: return MTLBlendFactorOneMinusSourceAlpha;
  }
  return MTLBlendFactorOne;
}

class AppleDevice final : public Device {
 public:
  explicit AppleDevice(id<MTLDevice> device) : device_(device) {}
  std::shared_ptr<CommandQueue> new_command_queue() override {
    return std::make_shared<AppleQueue>([device_ newCommandQueue]);
  }
  Outcome<Library> new_library_with_source(std::string_view source, std::optional<LanguageVersion> language) override {
    MTLCompileOptions* options = [[MTLCompileOptions alloc] init];
    if (language) options.languageVersion = static_cast<MTLLanguageVersion>((language->major << 16) | language->minor);
    NSError* error = nil;
    id<MTLLibrary> library = [device_ newLibraryWithSource:ns_string(source) options:options error:&error];
    if (library == nil) return text_of(error);
    return std::make_shared<AppleLibrary>(library);
  }
  Outcome<ComputePipelineState> new_compute_pipeline_state(const Function& function) override {
    NSError* error = nil;
    id<MTLComputePipelineState> state =
        [device_ newComputePipelineStateWithFunction:static_cast<const AppleFunction&>(function).function error:&error];
    if (state == nil) return text_of(error);
    return std::make_shared<AppleComputePipeline>(state);
  }
  Outcome<RenderPipelineState> new_render_pipeline_state(const RenderPipelineDescriptor& d) override {
    MTLRenderPipelineDescriptor* descriptor = [[MTLRenderPipelineDescriptor alloc] init];
    descriptor.vertexFunction = static_cast<const AppleFunction&>(*d.vertex_function).function;
    descriptor.fragmentFunction = static_cast<const AppleFunction&>(*d.fragment_function).function;
    MTLRenderPipelineColorAttachmentDescriptor* colour = descriptor.colorAttachments[0];
    colour.pixelFormat = MTLPixelFormatRGBA8Unorm;
    colour.blendingEnabled = d.blending_enabled;
    colour.sourceRGBBlendFactor = native(d.source_rgb);
    colour.destinationRGBBlendFactor = native(d.destination_rgb);
    colour.sourceAlphaBlendFactor = native(d.source_alpha);
    colour.destinationAlphaBlendFactor = native(d.destination_alpha);
    colour.rgbBlendOperation = MTLBlendOperationAdd;
    colour.alphaBlendOperation = MTLBlendOperationAdd;
    NSError* error = nil;
    id<MTLRenderPipelineState> state = [device_ newRenderPipelineStateWithDescriptor:descriptor error:&error];
    if (state == nil) return text_of(error);
    return std::make_shared<AppleRenderPipeline>(state);
  }
  std::shared_ptr<Buffer> new_buffer(std::size_t length) override {
    id<MTLBuffer> buffer = [device_ newBufferWithLength:length options:0];
    return buffer != nil ? std::make_shared<AppleBuffer>(buffer) : nullptr;
  }
  std::shared_ptr<Buffer> new_buffer_with_bytes(const void* bytes, std::size_t length) override {
    id<MTLBuffer> buffer = [device_ newBufferWithBytes:bytes length:length options:0];
    return buffer != nil ? std::make_shared<AppleBuffer>(buffer) : nullptr;
  }
  std::shared_ptr<Texture> new_render_target(std::size_t width, std::size_t height) override {
    MTLTextureDescriptor* descriptor = [MTLTextureDescriptor texture2DDescriptorWithPixelFormat:MTLPixelFormatRGBA8Unorm
                                                                                          width:width
                                                                                         height:height
                                                                                      mipmapped:NO];
    descriptor.storageMode = MTLStorageModeShared;
    descriptor.usage = MTLTextureUsageRenderTarget;
    id<MTLTexture> texture = [device_ newTextureWithDescriptor:descriptor];
    return texture != nil ? std::make_shared<AppleTexture>(texture) : nullptr;
  }
  std::size_t max_threadgroup_memory_length() const override { return [device_ maxThreadgroupMemoryLength]; }

 private:
  id<MTLDevice> device_;
};

}  // namespace

std::shared_ptr<Device> system_default_device() {
  id<MTLDevice> device = MTLCreateSystemDefaultDevice();
  return device != nil ? std::make_shared<AppleDevice>(device) : nullptr;
}

}  // namespace tessaloom_gpu::metal
