/*
 * Draws batched quads with OpenGL ES 2 and brings them to an SDL window. Init builds the shader
 * programs, buffers, colour cubes and the atlas in the GL context that is current. For a frame,
 * DeviceBeginFrame picks the target, either the window or an off-screen scene texture. DeviceDraw
 * fills it from one vertex upload, DevicePostProcess takes an off-screen scene to the window
 * through the colour cube or a plain copy, and DeviceSwap shows it. These steps share a cache of
 * the bound program, buffer, texture and blend state, so code that changes one of them in GL
 * directly must update the cache too.
 */
#include "gui/glimra/renderer/gles_backend.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/format.h"
#include "gui/glimra/renderer/color_cube.h"
#include "gui/glimra/renderer/log.h"

namespace varnod::gui::glimra {
namespace {

// The cached mode while GL's blend state is unknown. applyBlend also tests blendStateInitialized_,
// so the first call after a reset always reaches GL.
constexpr SDL_BlendMode kUnsetBlendMode = SDL_BLENDMODE_INVALID;

// Pixels to clip space, in every program that draws the frame's quads: a cached layer
// gives the bytes of drawing in place only while both go through the same arithmetic.
#define VARNOD_GLIMRA_PIXELS_TO_CLIP \
  "  gl_Position = vec4(aPosPx.x / uViewportPx.x * 2.0 - 1.0, 1.0 - aPosPx.y / uViewportPx.y * 2.0, 0.0, 1.0);\n"

// Positions arrive in pixels with y downwards: on an 800 wide frame x = 400 becomes clip 0, and y
// = 0 becomes +1, the top edge. The clip rectangle holds edges, not a size: the fragment shader
// keeps x from aClipRectPx.x up to but not including aClipRectPx.z. The clip, its flag and the
// solid flag are varyings, so all vertices of a quad must carry equal values for them to come out
// unchanged between the corners.
const char kTexturedVS[] = R"(
attribute vec2 aPosPx;
attribute vec2 aUV;
attribute vec4 aTint;
attribute vec4 aClipRectPx;
attribute float aClipEnabled;
attribute float aIsSolid;
uniform vec2 uViewportPx;
varying vec2 vUV;
varying vec4 vTint;
varying vec2 vPosPx;
varying vec4 vClipRectPx;
varying float vClipEnabled;
varying float vIsSolid;
void main() {
)" VARNOD_GLIMRA_PIXELS_TO_CLIP R"(  vUV = aUV;
  vTint = aTint;
  vPosPx = aPosPx;
  vClipRectPx = aClipRectPx;
  vClipEnabled = aClipEnabled;
  vIsSolid = aIsSolid;
}
)";

// Pixel positions and clip edges need more than 10 bits of mantissa on an 800-pixel
// screen; they are high precision where the GPU has it.
const char kTexturedFS[] = R"(
precision mediump float;
#ifdef GL_FRAGMENT_PRECISION_HIGH
#define PXP highp
#else
#define PXP mediump
#endif
uniform sampler2D uTex;
varying vec2 vUV;
varying vec4 vTint;
varying PXP vec2 vPosPx;
varying PXP vec4 vClipRectPx;
varying float vClipEnabled;
varying float vIsSolid;
void main() {
  if (vClipEnabled > 0.5) {
    if (vPosPx.x < vClipRectPx.x || vPosPx.x >= vClipRectPx.z ||
        vPosPx.y < vClipRectPx.y || vPosPx.y >= vClipRectPx.w) {
      discard;
    }
  }
  vec4 texel = texture2D(uTex, vUV);
  if (vIsSolid > 0.5) {
    texel = vec4(1.0);
  }
  gl_FragColor = texel * vTint;
}
)";

// A cached layer's pixels, unfiltered and untinted: the quad's vertices are those of the
// textured program, the fragment work the frame copy's (kCopyFS).
const char kLayerVS[] = R"(
attribute vec2 aPosPx;
attribute vec2 aUV;
uniform vec2 uViewportPx;
varying vec2 vUV;
void main() {
)" VARNOD_GLIMRA_PIXELS_TO_CLIP R"(  vUV = aUV;
}
)";

// Serves both the colour pass and the frame copy. Positions are already in clip space, so no
// viewport uniform is needed.
const char kPostVS[] = R"(
attribute vec2 aPos;
attribute vec2 aUV;
varying vec2 vUV;
void main() {
  vUV = aUV;
  gl_Position = vec4(aPos, 0.0, 1.0);
}
)";

// Example for W = 64 and a blue byte of 128: blue = 128 / 255 × 63 = 31.62, so tiles 31 and 32 are
// read and mixed 38 to 62. Red 1.0 lands at (63 + 0.5) / 4096 within its tile, the centre of the
// last texel and not the border to the next tile. The scene's alpha passes through; the cube's
// alpha is not used.
const char kPostFS[] = R"(
precision mediump float;
// The cube is W * W texels wide: at W = 64 a coordinate needs 12 bits to land on a
// texel, more than half floats give, and a miss at a tile's edge samples the next tile
// (red 255 would come out as 128). The lookup runs in high precision where there is one.
#ifdef GL_FRAGMENT_PRECISION_HIGH
#define LUTP highp
#else
#define LUTP mediump
#endif
uniform sampler2D uScene;
uniform sampler2D uColorCube0;
uniform sampler2D uColorCube1;
uniform LUTP float uCubeWidth;
uniform float uMixAmount;
varying vec2 vUV;
// Indexes run 0..W-1 on every axis: red picks a texel centre inside a tile, blue mixes
// two tiles, green is filtered between texel-centre rows. Scaling blue by W or sampling
// green at g itself would brighten an identity cube by up to four levels.
vec3 lookupCube(sampler2D cube, LUTP vec3 c) {
  LUTP float width = uCubeWidth;
  LUTP float sliceSize = 1.0 / width;
  LUTP float slicePixelSize = sliceSize / width;
  LUTP float sliceInnerSize = slicePixelSize * (width - 1.0);
  LUTP float blue = c.b * (width - 1.0);
  LUTP float slice0 = min(floor(blue), width - 1.0);
  LUTP float slice1 = min(slice0 + 1.0, width - 1.0);
  LUTP float xOffset = slicePixelSize * 0.5 + c.r * sliceInnerSize;
  LUTP float y = (c.g * (width - 1.0) + 0.5) / width;
  vec3 a = texture2D(cube, vec2(xOffset + slice0 * sliceSize, y)).rgb;
  vec3 b = texture2D(cube, vec2(xOffset + slice1 * sliceSize, y)).rgb;
  return mix(a, b, blue - slice0);
}
void main() {
  vec4 scene = texture2D(uScene, vUV);
  LUTP vec3 c = clamp(scene.rgb, 0.0, 1.0);
  vec3 rgb = lookupCube(uColorCube0, c);
  // The mix amount is a uniform and stays 0 unless a blend is asked for; the second cube
  // is sampled only then, which saves two of the pass's five texture reads per pixel.
  if (uMixAmount > 0.0) {
    rgb = mix(rgb, lookupCube(uColorCube1, c), uMixAmount);
  }
  gl_FragColor = vec4(rgb, scene.a);
}
)";

// The finished frame kept for partial redraws, copied to the window as it is.
const char kCopyFS[] = R"(
precision mediump float;
uniform sampler2D uImage;
varying vec2 vUV;
void main() {
  gl_FragColor = texture2D(uImage, vUV);
}
)";

// Two triangles of three vertices, each x, y, u, v: 6 × 4 = 24 floats. Texture row 0 goes to the
// bottom of the target, which is also how GL stores a rendered texture, so a pass over it does not
// turn the picture over.
const float kFullScreenQuad[24] = {-1, -1, 0, 0, 1, -1, 1, 0, 1, 1, 1, 1,
                                   -1, -1, 0, 0, 1, 1,  1, 1, -1, 1, 0, 1};

// An unset variable equals no value, so each switch in Init keeps its default unless the exact
// text is given.
bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// Works on the texture bound to the active unit, so bind first. The filter must be set because
// GL's default minifying filter wants mipmaps, and a texture without them samples as black. ES 2
// also requires clamping for sizes that are not powers of two, as frame-sized targets often are.
void SetTextureParams(GLint filter = GL_LINEAR) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// Reads the log of a program or a shader; GL has separate calls for the two. It always gives some
// text, so the error built from it is never blank after the colon.
std::string InfoLog(GLuint object, bool program) {
  GLint len = 0;
  if (program) {
    glGetProgramiv(object, GL_INFO_LOG_LENGTH, &len);
  } else {
    glGetShaderiv(object, GL_INFO_LOG_LENGTH, &len);
  }
  const char* what = program ? "program" : "shader";
  // The reported length counts the closing null character, so 1 is an empty log as much as 0 is.
  if (len < 2) return common::Sprintf("no %s info log", what);
  std::string log(static_cast<std::size_t>(len), '\0');
  GLsizei written = 0;
  if (program) {
    glGetProgramInfoLog(object, len, &written, log.data());
  } else {
    glGetShaderInfoLog(object, len, &written, log.data());
  }
  if (written == 0) return common::Sprintf("empty %s info log", what);
  // The written count leaves out the null character, so this cuts it off the string.
  log.resize(static_cast<std::size_t>(written));
  return log;
}

// The caller owns the shader that is returned. On a failed compile the shader is deleted here,
// after its log has been read.
common::Result<GLuint> CompileShader(GLenum type, const char* source) {
  const GLuint s = glCreateShader(type);
  if (s == 0) return common::Fail(kRenderError, "glCreateShader failed");
  const GLint len = static_cast<GLint>(std::strlen(source));
  glShaderSource(s, 1, &source, &len);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    const std::string log = InfoLog(s, false);
    glDeleteShader(s);
    return common::Fail(common::Errorf(kRenderError, "shader compile failed: %s", log));
  }
  return s;
}

// Compiles both shaders and links them. The caller owns the program; the shaders are released on
// every path.
common::Result<GLuint> BuildProgram(const char* vs_src, const char* fs_src) {
  const GLuint vs = TRY(CompileShader(GL_VERTEX_SHADER, vs_src));
  auto fs = CompileShader(GL_FRAGMENT_SHADER, fs_src);
  // The guard below does not exist yet, so the vertex shader has to be deleted by hand here.
  if (!fs) {
    glDeleteShader(vs);
    return std::unexpected(fs.error());
  }
  // Deletes both shaders at each return from here on. GL only marks an attached shader for
  // deletion and frees it with its program, so the linked program stays usable.
  struct Shaders {
    GLuint vs, fs;
    ~Shaders() {
      glDeleteShader(vs);
      glDeleteShader(fs);
    }
  } shaders{vs, *fs};
  const GLuint p = glCreateProgram();
  if (p == 0) return common::Fail(kRenderError, "glCreateProgram failed");
  glAttachShader(p, vs);
  glAttachShader(p, *fs);
  glLinkProgram(p);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    const std::string log = InfoLog(p, true);
    glDeleteProgram(p);
    return common::Fail(common::Errorf(kRenderError, "shader link failed: %s", log));
  }
  return p;
}

// Holds GL names in which 0 means that there is none; creation, reuse and release all test for
// that. This class has no destructor of its own: the names are given back in DeviceDestroy, which
// needs the context they were made in to be current.
class GlesRenderBackend final : public QuadBackend {
 public:
  // Makes no GL calls. Init must succeed before anything is drawn.
  GlesRenderBackend(SDL_Window* window, GlesOptions options) : window_(window), options_(options) {}

  common::Status Init();

  common::Result<OutputSize> GetOutputSize() const override;
  common::Result<std::vector<std::uint8_t>> ReadPixels(const SDL_Rect& rect) override;
  common::Status RenderSetVSync(bool on) override;
  common::Status SetColorAdjustLUT(std::int32_t cube_width, std::span<const std::uint8_t> rgba) override;

  GlesState State() const {
    return GlesState{postProcessEnabled_, debugGLErrors_, Atlas().Size(), postFramebuffer_,
                     postTargetW_, postTargetH_, postColorCube0_, postColorCube1_, postColorCubeWidth_,
                     colorPassIsIdentity(), colorPassesDrawn_};
  }

 private:
  common::Status DeviceBeginFrame(std::int32_t w, std::int32_t h) override;
  void DeviceClear(const float rgba[4]) override;
  void DeviceResizeVertexBuffer(std::size_t bytes) override;
  common::Status DeviceDraw(std::span<const float> vertices, std::span<const QuadRun> runs) override;
  common::Status DeviceUploadAtlas(const SDL_Rect& rect, std::span<const std::uint8_t> rgba) override;
  // A null list asks for the whole frame, an empty one says that no pixel changed; the two must
  // not be confused.
  common::Status DevicePostProcess(const std::vector<SDL_Rect>* damage) override;
  void DeviceSetScissor(const SDL_Rect* rect) override;
  // Partial redraws need the last scene to be still there. With the colour pass on, it lies in the
  // off-screen texture, which a swap does not touch, or in a window that keeps its pixels. Without
  // the pass it is in the window only, so the answer depends on the swap behaviour.
  bool DevicePreservesFrame() const override { return postProcessEnabled_ || windowKeepsFrame_; }
  void DeviceSwap() override;
  void DeviceDestroy() override;
  bool DeviceSupportsLayers() const override { return layerProgram_ != 0; }
  common::Status DeviceDrawLayer(RenderLayer& layer, const SDL_Rect& bounds, std::span<const float> vertices,
                                 std::span<const QuadRun> runs) override;
  void DeviceReleaseLayer(std::uint32_t texture, std::uint32_t framebuffer) override;
  common::Result<FrameDifference> DeviceCompareWhole(const float clear[4], std::span<const float> vertices,
                                                    std::span<const QuadRun> runs) override;
  // The framebuffer the frame's quads go to.
  GLuint frameTarget() const { return drawsToWindow() ? 0 : postFramebuffer_; }

  void applyBlend(SDL_BlendMode mode, bool premultiplied);
  void useProgram(GLuint p);
  void bindArrayBuffer(GLuint b);
  void bindTexture2D(GLuint t);
  void deleteTexture(GLuint& t);
  void checkGLError(const char* place);
  void resetStateCache();

  static bool requestPreservedSwap();
  common::Status initializeMegaAtlas();
  common::Status initializeColorAdjustPostProcess();
  common::Result<GLuint> createColorCubeTexture(std::int32_t width, std::span<const std::uint8_t> rgba);
  common::Status ensureColorAdjustTarget(std::int32_t w, std::int32_t h);
  // A w × h colour texture with unfiltered sampling and the framebuffer that draws into
  // it; `what` names the target in the errors.
  common::Status makeRenderTarget(std::int32_t w, std::int32_t h, const char* what, GLuint* framebuffer,
                                  GLuint* texture);
  void releaseColorAdjustTarget();
  // Target 0 is the window. With rects null the whole frame is drawn, otherwise only the given
  // rectangles.
  common::Status renderColorAdjustPostProcess(GLuint target, const std::vector<SDL_Rect>* rects);
  // Sets *created when the target is new. Its pixels are then undefined, and the caller has to
  // fill all of it.
  common::Status ensureOutputTarget(std::int32_t w, std::int32_t h, bool* created);
  common::Status copyOutputToWindow();
  void drawFullScreenQuad(GLint pos_attr, GLint uv_attr);
  common::Status copyTextureToWindow(GLuint texture);
  // The pass would give every pixel its own colour back: the installed cube is the
  // identity (the built-in table, and the cubes before any table) and nothing is mixed in.
  // Drawing it costs more than the rest of a frame on a software renderer.
  bool colorPassIsIdentity() const { return postProcessEnabled_ && cubeIsIdentity_ && postMixAmount_ == 0; }
  // Whether the scene goes straight into the window (no pass, and a window that keeps it).
  bool drawsToWindow() const { return !postProcessEnabled_ || (colorPassIsIdentity() && windowKeepsFrame_); }

  // Borrowed: nothing here destroys the window, so it has to outlive the backend.
  SDL_Window* window_;
  GlesOptions options_;
  bool debugGLErrors_ = false;
  bool postProcessEnabled_ = true;
  // The window's back buffer keeps its pixels across a swap (EGL_BUFFER_PRESERVED).
  bool windowKeepsFrame_ = false;
  // A swap that hands the window system only the damaged rectangles (a virtual X
  // server otherwise receives the whole frame for every redraw).
  PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC swapWithDamage_ = nullptr;
  // Four numbers for each rectangle of the swap. A member so that its memory is used again from
  // one swap to the next.
  std::vector<EGLint> swapRects_;

  GLuint texturedProgram_ = 0;
  // The order is that of the names in Init and of the sizes and offsets in DeviceDraw; change all
  // three together. GL itself gives -1 for a name it does not find.
  GLint texturedAttr_[6] = {-1, -1, -1, -1, -1, -1};  // pos, uv, tint, clip, clip on, solid
  GLint texturedUniformVP_ = -1;
  GLint texturedUniformTex_ = -1;

  GLuint layerProgram_ = 0;  // 0: layers are drawn directly
  GLint layerAttr_[2] = {-1, -1};  // pos, uv
  GLint layerUniformVP_ = -1;
  GLint layerUniformTex_ = -1;

  GLuint postProgram_ = 0;
  GLint postAttrPos_ = -1;
  GLint postAttrUV_ = -1;
  GLint postUniformScene_ = -1;
  GLint postUniformColorCube0_ = -1;
  GLint postUniformColorCube1_ = -1;
  GLint postUniformCubeWidth_ = -1;
  GLint postUniformMixAmount_ = -1;

  // quadVBO_ is rewritten by each DeviceDraw; postVBO_ holds the constant full-screen quad and is
  // filled once.
  GLuint quadVBO_ = 0;
  GLuint postVBO_ = 0;
  GLuint atlasTexture_ = 0;

  // The off-screen scene. It is made at the first frame that does not go straight to the window,
  // and made anew when the frame size changes.
  GLuint postFramebuffer_ = 0;
  GLuint postColorTexture_ = 0;
  std::int32_t postTargetW_ = 0;
  std::int32_t postTargetH_ = 0;
  // Cube 0 is the table in force. Cube 1 is the one before it, read by the shader only while the
  // mix amount is above 0.
  GLuint postColorCube0_ = 0;
  GLuint postColorCube1_ = 0;
  // With partial redraws the colour pass writes only the damaged rectangles into this
  // image, which is then copied to the window whole (its back buffer does not survive
  // a swap), so the pass costs as much as the change and not as the screen.
  GLuint outputFramebuffer_ = 0;
  GLuint outputTexture_ = 0;
  std::int32_t outputW_ = 0;
  std::int32_t outputH_ = 0;
  GLuint copyProgram_ = 0;
  GLint copyAttrPos_ = -1;
  GLint copyAttrUV_ = -1;
  GLint copyUniformImage_ = -1;
  std::int32_t postColorCubeWidth_ = kDefaultCubeWidth;
  float postMixAmount_ = 0;
  bool cubeIsIdentity_ = true;
  std::uint64_t colorPassesDrawn_ = 0;
  // The whole-frame check's target and the two frames read back.
  GLuint checkFramebuffer_ = 0;
  GLuint checkTexture_ = 0;
  std::int32_t checkW_ = 0;
  std::int32_t checkH_ = 0;
  // Both are kept between checks, so comparing frames of one size allocates memory only the first
  // time.
  std::vector<std::uint8_t> checkWhole_;
  std::vector<std::uint8_t> checkScene_;

  // What the helpers below last told GL, so that a repeated request costs no call.
  // activeTexture2D_ speaks for texture unit 0 alone.
  bool blendStateInitialized_ = false;
  SDL_BlendMode activeBlendMode_ = kUnsetBlendMode;
  bool activeBlendPremultiplied_ = false;
  GLuint activeProgram_ = 0;
  GLuint activeArrayBuffer_ = 0;
  GLuint activeTexture2D_ = 0;
};

// GL can hold several error flags at once, hence the loop until none is left. Without the debug
// switch no error is fetched, so errors stay pending; ReadPixels clears them before its own check.
void GlesRenderBackend::checkGLError(const char* place) {
  if (!debugGLErrors_) return;
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
    GuiLog(common::Sprintf("GLES error at %s: 0x%X\n", place, static_cast<unsigned>(e)));
  }
}

// SDL_BLENDMODE_NONE turns blending off; every other mode blends source over destination, and only
// the premultiplied flag picks the factor. Red 1.0 at alpha 0.5 adds 0.5 in the plain form;
// premultiplied, the colour is stored as 0.5 already and is added as it stands, since multiplying
// again would give 0.25.
void GlesRenderBackend::applyBlend(SDL_BlendMode mode, bool premultiplied) {
  if (mode == SDL_BLENDMODE_NONE) {
    if (!blendStateInitialized_ || activeBlendMode_ != SDL_BLENDMODE_NONE) glDisable(GL_BLEND);
    blendStateInitialized_ = true;
    activeBlendMode_ = SDL_BLENDMODE_NONE;
    activeBlendPremultiplied_ = false;
    return;
  }
  if (!blendStateInitialized_ || activeBlendMode_ == SDL_BLENDMODE_NONE) glEnable(GL_BLEND);
  // Coming from NONE the cached mode always differs, so the factors are set again then. A change
  // of the premultiplied flag alone must get here too, as the mode can stay the same between two
  // runs.
  if (!blendStateInitialized_ || activeBlendMode_ != mode || activeBlendPremultiplied_ != premultiplied) {
    if (premultiplied) {
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    }
  }
  blendStateInitialized_ = true;
  activeBlendMode_ = mode;
  activeBlendPremultiplied_ = premultiplied;
}

void GlesRenderBackend::useProgram(GLuint p) {
  if (activeProgram_ == p) return;
  glUseProgram(p);
  activeProgram_ = p;
}

void GlesRenderBackend::bindArrayBuffer(GLuint b) {
  if (activeArrayBuffer_ == b) return;
  glBindBuffer(GL_ARRAY_BUFFER, b);
  activeArrayBuffer_ = b;
}

// Binds on the active unit, while the cache describes unit 0. Unit 0 must therefore be active at
// each call, and code that switches units has to switch back.
void GlesRenderBackend::bindTexture2D(GLuint t) {
  if (activeTexture2D_ == t) return;
  glBindTexture(GL_TEXTURE_2D, t);
  activeTexture2D_ = t;
}

// Takes a reference so that the caller's name becomes 0 and a second call does nothing.
void GlesRenderBackend::deleteTexture(GLuint& t) {
  if (t == 0) return;
  glDeleteTextures(1, &t);
  // GL unbinds a deleted texture and may hand out its name again. With the old name left in the
  // cache, bindTexture2D would skip the bind of a new texture of that name.
  if (activeTexture2D_ == t) activeTexture2D_ = 0;
  t = 0;
}

void GlesRenderBackend::resetStateCache() {
  blendStateInitialized_ = false;
  activeBlendMode_ = kUnsetBlendMode;
  activeBlendPremultiplied_ = false;
  activeProgram_ = 0;
  activeArrayBuffer_ = 0;
  activeTexture2D_ = 0;
}

// Stops at the first failure and leaves what it has made in the members; NewGLESRenderBackend then
// calls Destroy to release it.
common::Status GlesRenderBackend::Init() {
  if (window_ == nullptr) return common::Fail(kRenderError, "window is nil");
  debugGLErrors_ = EnvIs("DRAV_GL_DEBUG", "1");
  // Settled before the programs are built, because it decides which programs, cubes and targets
  // exist at all.
  postProcessEnabled_ = !EnvIs("DRAV_GL_COLOR_ADJUST", "0");

  texturedProgram_ = TRY(BuildProgram(kTexturedVS, kTexturedFS));
  if (postProcessEnabled_) {
    postProgram_ = TRY(BuildProgram(kPostVS, kPostFS));
    copyProgram_ = TRY(BuildProgram(kPostVS, kCopyFS));
  }

  const char* names[6] = {"aPosPx", "aUV", "aTint", "aClipRectPx", "aClipEnabled", "aIsSolid"};
  bool ok = true;
  for (int i = 0; i < 6; ++i) {
    texturedAttr_[i] = glGetAttribLocation(texturedProgram_, names[i]);
    // The linker drops an attribute that the shaders do not use, and its location is then -1.
    // DeviceDraw enables all six without testing, so one missing location has to fail here.
    ok = ok && texturedAttr_[i] >= 0;
  }
  texturedUniformVP_ = glGetUniformLocation(texturedProgram_, "uViewportPx");
  texturedUniformTex_ = glGetUniformLocation(texturedProgram_, "uTex");
  if (!ok || texturedUniformVP_ < 0 || texturedUniformTex_ < 0) {
    return common::Fail(kRenderError, "failed to query textured shader locations");
  }
  // Without the copy program the layers are drawn directly.
  if (auto layer = BuildProgram(kLayerVS, kCopyFS)) {
    layerProgram_ = *layer;
    layerAttr_[0] = glGetAttribLocation(layerProgram_, "aPosPx");
    layerAttr_[1] = glGetAttribLocation(layerProgram_, "aUV");
    layerUniformVP_ = glGetUniformLocation(layerProgram_, "uViewportPx");
    layerUniformTex_ = glGetUniformLocation(layerProgram_, "uImage");
    // A layer program that lacks a location is no error. It is dropped, and with layerProgram_ at
    // 0 DeviceSupportsLayers says no.
    if (layerAttr_[0] < 0 || layerAttr_[1] < 0 || layerUniformVP_ < 0 || layerUniformTex_ < 0) {
      glDeleteProgram(layerProgram_);
      layerProgram_ = 0;
    }
  }
  if (postProcessEnabled_) {
    postAttrPos_ = glGetAttribLocation(postProgram_, "aPos");
    postAttrUV_ = glGetAttribLocation(postProgram_, "aUV");
    postUniformScene_ = glGetUniformLocation(postProgram_, "uScene");
    postUniformColorCube0_ = glGetUniformLocation(postProgram_, "uColorCube0");
    postUniformColorCube1_ = glGetUniformLocation(postProgram_, "uColorCube1");
    postUniformCubeWidth_ = glGetUniformLocation(postProgram_, "uCubeWidth");
    postUniformMixAmount_ = glGetUniformLocation(postProgram_, "uMixAmount");
    if (postAttrPos_ < 0 || postAttrUV_ < 0 || postUniformScene_ < 0 || postUniformColorCube0_ < 0 ||
        postUniformColorCube1_ < 0 || postUniformCubeWidth_ < 0 || postUniformMixAmount_ < 0) {
      return common::Fail(kRenderError, "failed to query color adjust shader locations");
    }
    copyAttrPos_ = glGetAttribLocation(copyProgram_, "aPos");
    copyAttrUV_ = glGetAttribLocation(copyProgram_, "aUV");
    copyUniformImage_ = glGetUniformLocation(copyProgram_, "uImage");
    if (copyAttrPos_ < 0 || copyAttrUV_ < 0 || copyUniformImage_ < 0) {
      return common::Fail(kRenderError, "failed to query frame copy shader locations");
    }
  }

  glGenBuffers(1, &quadVBO_);
  if (quadVBO_ == 0) return common::Fail(kRenderError, "failed to create GLES VBO");
  bindArrayBuffer(quadVBO_);
  // Reserves storage without contents. DeviceDraw only overwrites part of existing storage, so
  // there must be some before the first draw.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(kInitialVertexBufferBytes), nullptr, GL_DYNAMIC_DRAW);

  if (postProcessEnabled_) RETURN_IF_ERROR(initializeColorAdjustPostProcess());
  // Asked before the extensions are looked up: a swap with damage is used only with a window that
  // keeps its frame.
  windowKeepsFrame_ = requestPreservedSwap();
  if (windowKeepsFrame_) {
    const EGLDisplay dpy = eglGetCurrentDisplay();
    const char* ext = eglQueryString(dpy, EGL_EXTENSIONS);
    // The query gives null when there is no display; an empty string then simply finds no
    // extension.
    const std::string extensions = ext ? ext : "";
    // The KHR form is preferred. The EXT function takes the same arguments, so one pointer type
    // serves both. If neither is there the pointer stays null and DeviceSwap uses SDL's swap.
    if (extensions.find("EGL_KHR_swap_buffers_with_damage") != std::string::npos) {
      swapWithDamage_ = reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(
          eglGetProcAddress("eglSwapBuffersWithDamageKHR"));
    } else if (extensions.find("EGL_EXT_swap_buffers_with_damage") != std::string::npos) {
      swapWithDamage_ = reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(
          eglGetProcAddress("eglSwapBuffersWithDamageEXT"));
    }
  }
  GuiLog(common::Sprintf("gles: window keeps its frame across swaps: %t\n", windowKeepsFrame_));
  if (EnvIs("DRAV_GL_CHECK_REDRAW", "1")) {
    SetWholeFrameCheck(true);
    GuiLog("gles: every partial redraw is compared with the frame drawn whole\n");
  }
  RETURN_IF_ERROR(initializeMegaAtlas());
  applyBlend(SDL_BLENDMODE_BLEND, false);
  checkGLError("newGLESRenderBackend");
  return common::Ok();
}

// Asks EGL to keep the back buffer across swaps and reads the setting back. It gives false when
// the context was not made through EGL, or when the surface's configuration does not allow
// preserving; frames then reach the window by a copy or a whole redraw.
bool GlesRenderBackend::requestPreservedSwap() {
  const EGLDisplay dpy = eglGetCurrentDisplay();
  const EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
  if (dpy == EGL_NO_DISPLAY || surface == EGL_NO_SURFACE) return false;
  if (eglSurfaceAttrib(dpy, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED) != EGL_TRUE) return false;
  EGLint behaviour = 0;
  return eglQuerySurface(dpy, surface, EGL_SWAP_BEHAVIOR, &behaviour) == EGL_TRUE &&
         behaviour == EGL_BUFFER_PRESERVED;
}

common::Status GlesRenderBackend::initializeMegaAtlas() {
  if (atlasTexture_ != 0) return common::Ok();
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // The option can only lower the limit of the device: 2048 against a device's 4096 gives 2048,
  // 8192 gives 4096. If GL reports no limit, the option stands alone.
  if (options_.max_texture_size > 0 && (max_size <= 0 || options_.max_texture_size < max_size)) {
    max_size = options_.max_texture_size;
  }
  const std::int32_t side = ConfigureAtlasSize(kDefaultAtlasSize, max_size);
  if (side < 1) return common::Fail(common::Errorf(kRenderError, "invalid mega atlas size %d", side));
  glGenTextures(1, &atlasTexture_);
  if (atlasTexture_ == 0) return common::Fail(kRenderError, "failed to create mega atlas texture");
  ++MutableCounters().deviceTexturesCreated;
  bindTexture2D(atlasTexture_);
  SetTextureParams();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Reserves the atlas without pixels; they are undefined until DeviceUploadAtlas fills a
  // rectangle.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  checkGLError("initializeMegaAtlas");
  return InitializeAtlas(atlasTexture_, side);
}

// Prepares the pass with two identity cubes, so the shader has valid textures on both cube units
// before any table is set. The off-screen scene is not made here, because the frame size is not
// known yet.
common::Status GlesRenderBackend::initializeColorAdjustPostProcess() {
  glGenBuffers(1, &postVBO_);
  if (postVBO_ == 0) return common::Fail(kRenderError, "failed to create GLES postprocess VBO");
  bindArrayBuffer(postVBO_);
  glBufferData(GL_ARRAY_BUFFER, sizeof kFullScreenQuad, kFullScreenQuad, GL_STATIC_DRAW);
  // At the default width of 64 this is 64³ × 4 = 1,048,576 bytes. Index 1 becomes 255 / 63,
  // rounded to 4.
  const std::vector<std::uint8_t> identity = IdentityColorCube(postColorCubeWidth_);
  postColorCube0_ = TRY(createColorCubeTexture(postColorCubeWidth_, identity));
  // A texture of its own, not the first one shared: SetColorAdjustLUT deletes the older cube while
  // the newer stays in use.
  auto second = createColorCubeTexture(postColorCubeWidth_, identity);
  if (!second) {
    deleteTexture(postColorCube0_);
    return std::unexpected(second.error());
  }
  postColorCube1_ = *second;
  glActiveTexture(GL_TEXTURE0);
  checkGLError("initializeColorAdjustPostProcess");
  return common::Ok();
}

// Checks the bytes before it makes a GL name, so a bad table leaves nothing behind. The caller
// owns the texture.
common::Result<GLuint> GlesRenderBackend::createColorCubeTexture(std::int32_t width,
                                                                 std::span<const std::uint8_t> rgba) {
  RETURN_IF_ERROR(validateColorCubeRGBA(width, rgba));
  GLuint t = 0;
  glGenTextures(1, &t);
  if (t == 0) return common::Fail(kRenderError, "failed to create color cube texture");
  ++MutableCounters().deviceTexturesCreated;
  bindTexture2D(t);
  // Linear filtering is part of the lookup: the shader mixes blue itself but leaves red and green
  // between two indexes to the sampler.
  SetTextureParams();
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The tiles lie side by side, so a cube of width 64 is a texture of 4096 × 64.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width * width, width, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return t;
}

// Installs a new table and moves the one in force to the second place. All checks and the new
// texture come first, so a failure up to there leaves the old table working.
common::Status GlesRenderBackend::SetColorAdjustLUT(std::int32_t width, std::span<const std::uint8_t> rgba) {
  if (!postProcessEnabled_) return common::Fail(kRenderError, "color adjust postprocess is disabled");
  RETURN_IF_ERROR(validateColorCubeRGBA(width, rgba));
  if (postColorCube0_ == 0 || postColorCube1_ == 0) {
    return common::Fail(kRenderError, "color adjust pass is not initialized");
  }
  const GLuint fresh = TRY(createColorCubeTexture(width, rgba));
  GLuint old1 = postColorCube1_;
  const GLuint old0 = postColorCube0_;
  postColorCube0_ = fresh;
  postColorCube1_ = old0;
  // The cube before the last has no place any more. The comparison keeps a texture that is still
  // in use as cube 1 from being deleted.
  if (old1 != 0 && old1 != old0) deleteTexture(old1);
  postColorCubeWidth_ = width;
  // With no mixing the new table is in force at once and the old one is not sampled.
  postMixAmount_ = 0;
  const std::vector<std::uint8_t> identity = IdentityColorCube(width);
  // Compares all four bytes of each entry. A table with identity colours but another alpha than
  // 255 counts as no identity and gets the full pass.
  cubeIsIdentity_ = std::equal(rgba.begin(), rgba.end(), identity.begin(), identity.end());
  // Every pixel may change colour, though no quad did. The switch can also move the scene between
  // the window and the off-screen texture, where what was left from earlier frames is out of date.
  InvalidateFrame();
  glActiveTexture(GL_TEXTURE0);
  checkGLError("SetColorAdjustLUT");
  return common::Ok();
}

// Keeps the target while the size stays the same, which also keeps the pixels that a partial
// redraw builds on.
common::Status GlesRenderBackend::ensureColorAdjustTarget(std::int32_t w, std::int32_t h) {
  if (w < 1 || h < 1) {
    return common::Fail(common::Errorf(kRenderError, "invalid color adjust target size %dx%d", w, h));
  }
  if (postFramebuffer_ != 0 && postColorTexture_ != 0 && postTargetW_ == w && postTargetH_ == h) {
    return common::Ok();
  }
  releaseColorAdjustTarget();
  // Goes through locals: if making the target fails, the members stay 0 after the release above
  // and the next frame tries again.
  GLuint fbo = 0, tex = 0;
  RETURN_IF_ERROR(makeRenderTarget(w, h, "color adjust", &fbo, &tex));
  postFramebuffer_ = fbo;
  postColorTexture_ = tex;
  postTargetW_ = w;
  postTargetH_ = h;
  checkGLError("ensureColorAdjustTarget");
  return common::Ok();
}

// The outputs are written only on success. The new framebuffer is then left bound, and after an
// incomplete one the window is, so callers must bind the target they need next. The new texture's
// pixels are undefined.
common::Status GlesRenderBackend::makeRenderTarget(std::int32_t w, std::int32_t h, const char* what,
                                                   GLuint* framebuffer, GLuint* texture) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (tex == 0) return common::Fail(common::Errorf(kRenderError, "failed to create %s target texture", what));
  ++MutableCounters().deviceTexturesCreated;
  bindTexture2D(tex);
  // Drawn and read at its own pixel centres: nothing to filter, and a software renderer
  // copies unfiltered pixels several times faster.
  SetTextureParams(GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  if (fbo == 0) {
    deleteTexture(tex);
    return common::Fail(common::Errorf(kRenderError, "failed to create %s framebuffer", what));
  }
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    deleteTexture(tex);
    return common::Fail(
        common::Errorf(kRenderError, "%s framebuffer is incomplete: 0x%X", what, static_cast<unsigned>(status)));
  }
  *framebuffer = fbo;
  *texture = tex;
  return common::Ok();
}

void GlesRenderBackend::releaseColorAdjustTarget() {
  if (postFramebuffer_ != 0) {
    glDeleteFramebuffers(1, &postFramebuffer_);
    postFramebuffer_ = 0;
  }
  deleteTexture(postColorTexture_);
  postTargetW_ = 0;
  postTargetH_ = 0;
}

// Samples the scene texture, so the target has to be another framebuffer than postFramebuffer_: GL
// does not define reading a texture while drawing into it.
common::Status GlesRenderBackend::renderColorAdjustPostProcess(GLuint target, const std::vector<SDL_Rect>* rects) {
  if (postProgram_ == 0 || postVBO_ == 0 || postFramebuffer_ == 0 || postColorTexture_ == 0 ||
      postColorCube0_ == 0 || postColorCube1_ == 0) {
    return common::Fail(kRenderError, "color adjust pass is not initialized");
  }
  if (FrameWidth() < 1 || FrameHeight() < 1) return common::Fail(kRenderError, "frame size is not set");
  glBindFramebuffer(GL_FRAMEBUFFER, target);
  glViewport(0, 0, FrameWidth(), FrameHeight());
  glDisable(GL_SCISSOR_TEST);
  // The result replaces what the target holds. With blending on, pixels with alpha below 1 would
  // mix with the previous frame.
  applyBlend(SDL_BLENDMODE_NONE, false);
  useProgram(postProgram_);
  bindArrayBuffer(postVBO_);
  glUniform1i(postUniformScene_, 0);
  glUniform1i(postUniformColorCube0_, 1);
  glUniform1i(postUniformColorCube1_, 2);
  glUniform1f(postUniformCubeWidth_, static_cast<float>(postColorCubeWidth_));
  glUniform1f(postUniformMixAmount_, postMixAmount_);
  // Units 1 and 2 are bound directly, not through bindTexture2D, whose cache knows unit 0 alone.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, postColorCube0_);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, postColorCube1_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, postColorTexture_);
  // The bind above went past the cache, so it is recorded by hand; otherwise the next atlas bind
  // could be skipped with the scene still bound.
  activeTexture2D_ = postColorTexture_;
  // Counts passes, not rectangles: a pass over five rectangles adds one.
  ++colorPassesDrawn_;
  if (rects == nullptr) {
    drawFullScreenQuad(postAttrPos_, postAttrUV_);
  } else {
    // Each rectangle draws the full-screen quad under a scissor. The texture coordinates are thus
    // the same as in a whole pass and a pixel gets the same colour either way. An empty list draws
    // nothing.
    for (const SDL_Rect& r : *rects) {
      DeviceSetScissor(&r);
      drawFullScreenQuad(postAttrPos_, postAttrUV_);
    }
    DeviceSetScissor(nullptr);
  }
  checkGLError("renderColorAdjustPostProcess");
  return common::Ok();
}

// Expects the program, its uniforms and textures to be set already. A vertex is 16 bytes, position
// at 0 and texture coordinate at 8. The arrays are switched off again, because an enabled one
// would carry over into draws by other programs.
void GlesRenderBackend::drawFullScreenQuad(GLint pos_attr, GLint uv_attr) {
  bindArrayBuffer(postVBO_);
  const GLuint pos = static_cast<GLuint>(pos_attr);
  const GLuint uv = static_cast<GLuint>(uv_attr);
  glEnableVertexAttribArray(pos);
  glEnableVertexAttribArray(uv);
  glVertexAttribPointer(pos, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(0));
  glVertexAttribPointer(uv, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glDisableVertexAttribArray(pos);
  glDisableVertexAttribArray(uv);
}

common::Status GlesRenderBackend::ensureOutputTarget(std::int32_t w, std::int32_t h, bool* created) {
  *created = false;
  if (outputFramebuffer_ != 0 && outputTexture_ != 0 && outputW_ == w && outputH_ == h) return common::Ok();
  // A size change comes here with the old target still alive, so it is released before the new one
  // is made.
  if (outputFramebuffer_ != 0) glDeleteFramebuffers(1, &outputFramebuffer_);
  outputFramebuffer_ = 0;
  deleteTexture(outputTexture_);
  RETURN_IF_ERROR(makeRenderTarget(w, h, "frame output", &outputFramebuffer_, &outputTexture_));
  outputW_ = w;
  outputH_ = h;
  *created = true;
  return common::Ok();
}

common::Status GlesRenderBackend::copyOutputToWindow() { return copyTextureToWindow(outputTexture_); }

// Source and window have the same size and the texture is unfiltered, so each pixel receives
// exactly its own texel, alpha included.
common::Status GlesRenderBackend::copyTextureToWindow(GLuint texture) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, FrameWidth(), FrameHeight());
  glDisable(GL_SCISSOR_TEST);
  applyBlend(SDL_BLENDMODE_NONE, false);
  useProgram(copyProgram_);
  glUniform1i(copyUniformImage_, 0);
  glActiveTexture(GL_TEXTURE0);
  bindTexture2D(texture);
  drawFullScreenQuad(copyAttrPos_, copyAttrUV_);
  checkGLError("copyOutputToWindow");
  return common::Ok();
}

// Off-screen the scene goes to the colour target, otherwise to framebuffer 0, the window. The bind
// is explicit because ensureColorAdjustTarget binds only when it makes a new target.
common::Status GlesRenderBackend::DeviceBeginFrame(std::int32_t w, std::int32_t h) {
  if (!drawsToWindow()) {
    RETURN_IF_ERROR(ensureColorAdjustTarget(w, h));
    glBindFramebuffer(GL_FRAMEBUFFER, postFramebuffer_);
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  glViewport(0, 0, w, h);
  applyBlend(SDL_BLENDMODE_BLEND, false);
  glDisable(GL_SCISSOR_TEST);
  checkGLError("BeginFrame");
  return common::Ok();
}

// glClear keeps to a scissor in force but ignores the viewport, so without a scissor it fills the
// whole target.
void GlesRenderBackend::DeviceClear(const float c[4]) {
  glClearColor(c[0], c[1], c[2], c[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  checkGLError("Clear");
}

// Replaces the storage and drops its contents. Nothing is lost, since DeviceDraw uploads its
// vertices from the start each time.
void GlesRenderBackend::DeviceResizeVertexBuffer(std::size_t bytes) {
  bindArrayBuffer(quadVBO_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
}

// Uploads all vertices at once, then draws run after run from that buffer in the given order,
// which matters for blending. The target and viewport are those the caller has bound.
common::Status GlesRenderBackend::DeviceDraw(std::span<const float> vertices, std::span<const QuadRun> runs) {
  bindArrayBuffer(quadVBO_);
  // The vertices must fit the storage last reserved. GL refuses a larger write as a whole, and the
  // runs would then draw old vertices.
  glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(vertices.size_bytes()), vertices.data());
  applyBlend(SDL_BLENDMODE_BLEND, false);
  useProgram(texturedProgram_);
  glUniform2f(texturedUniformVP_, static_cast<float>(FrameWidth()), static_cast<float>(FrameHeight()));
  glUniform1i(texturedUniformTex_, 0);
  glActiveTexture(GL_TEXTURE0);
  // Counted in floats, the offsets in bytes: 2 + 2 + 4 + 4 + 1 + 1 = 14 floats, so the last one
  // starts at 52 and ends at 56. The first two, position and texture coordinate, also serve the
  // layer program.
  const int sizes[6] = {2, 2, 4, 4, 1, 1};
  const int offsets[6] = {0, 8, 16, 32, 48, 52};
  // Each program's attributes point into the same vertices; a location the other
  // program uses for something else is pointed again when the program changes.
  auto point = [&](const GLint* attrs, int n) {
    for (int i = 0; i < n; ++i) {
      const GLuint a = static_cast<GLuint>(attrs[i]);
      glEnableVertexAttribArray(a);
      glVertexAttribPointer(a, sizes[i], GL_FLOAT, GL_FALSE, kVertexBytes,
                            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offsets[i])));
    }
  };
  point(texturedAttr_, 6);
  const QuadRun* scissored = nullptr;  // the run whose scissor is in force
  bool layerUniforms = false;
  bool copying = false;  // the layer program is in use
  for (const QuadRun& run : runs) {
    applyBlend(run.blendMode, run.premultiplied);
    // The layer program neither tints nor clips, so it is taken only for runs marked as having
    // their own texture.
    const bool copy = run.ownTexture && layerProgram_ != 0;
    if (copy != copying) {
      copying = copy;
      useProgram(copy ? layerProgram_ : texturedProgram_);
      point(copy ? layerAttr_ : texturedAttr_, copy ? 2 : 6);
      // Uniforms belong to their program and outlast a switch away from it, and the frame size is
      // fixed during the call, so once is enough however often the runs alternate.
      if (copy && !layerUniforms) {
        layerUniforms = true;
        glUniform2f(layerUniformVP_, static_cast<float>(FrameWidth()), static_cast<float>(FrameHeight()));
        glUniform1i(layerUniformTex_, 0);
      }
    }
    // Atlas quads and fills sample the atlas; a cached layer its own texture.
    bindTexture2D(run.kind == QuadKind::kTextured && run.textureID != 0 ? run.textureID : atlasTexture_);
    // Runs that share a scissor cause a single GL call. The pointer leads into runs, which stays
    // in place for the whole loop.
    if (run.scissorEnabled && (scissored == nullptr || !(scissored->scissor == run.scissor))) {
      DeviceSetScissor(&run.scissor);
      scissored = &run;
    } else if (!run.scissorEnabled && scissored != nullptr) {
      DeviceSetScissor(nullptr);
      scissored = nullptr;
    }
    glDrawArrays(GL_TRIANGLES, run.startVertex, run.vertexCount);
  }
  // Leaves no scissor behind, as it would also cut later clears and copies.
  if (scissored != nullptr) DeviceSetScissor(nullptr);
  // Both programs' arrays are switched off, the layer's only if it was used. Their locations can
  // overlap, and disabling one twice does no harm.
  for (int i = 0; i < 6; ++i) glDisableVertexAttribArray(static_cast<GLuint>(texturedAttr_[i]));
  if (layerUniforms) {
    for (int i = 0; i < 2; ++i) glDisableVertexAttribArray(static_cast<GLuint>(layerAttr_[i]));
  }
  checkGLError("flushCommandBuffer");
  return common::Ok();
}

// Draws quads given in frame coordinates into a texture of the size of b. Example: b at y = 50, 80
// high, in a frame 480 high puts the viewport at y = 50 + 80 - 480 = -350. The frame's row 50 has
// its top at 430 in GL's upward count, and 430 - 350 = 80 is the layer's top edge.
common::Status GlesRenderBackend::DeviceDrawLayer(RenderLayer& layer, const SDL_Rect& b,
                                                  std::span<const float> vertices, std::span<const QuadRun> runs) {
  if (layer.texture == 0 || layer.framebuffer == 0 || layer.w != b.w || layer.h != b.h) {
    DeviceReleaseLayer(layer.texture, layer.framebuffer);
    // Cleared at once, so that a failure below leaves the layer empty and not with the names of
    // deleted objects.
    layer.texture = 0;
    layer.framebuffer = 0;
    GLuint fbo = 0, tex = 0;
    const common::Status made = makeRenderTarget(b.w, b.h, "layer", &fbo, &tex);
    if (!made) {
      glBindFramebuffer(GL_FRAMEBUFFER, frameTarget());
      return made;
    }
    layer.texture = tex;
    layer.framebuffer = fbo;
    layer.w = b.w;
    layer.h = b.h;
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, layer.framebuffer);
  }
  // The frame's own viewport, moved so that the layer's corner lands on the target's: the
  // quads go through the same arithmetic as in the frame, whole pixels apart.
  glViewport(-b.x, b.y + b.h - FrameHeight(), FrameWidth(), FrameHeight());
  glDisable(GL_SCISSOR_TEST);
  // Where no quad falls the layer stays fully transparent.
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  // The layer's vertices overwrite those in quadVBO_. Each DeviceDraw brings its own, so the
  // frame's draw is not affected. The status is returned only after the frame's target and
  // viewport are back.
  const common::Status drawn = DeviceDraw(vertices, runs);
  glBindFramebuffer(GL_FRAMEBUFFER, frameTarget());
  glViewport(0, 0, FrameWidth(), FrameHeight());
  checkGLError("DeviceDrawLayer");
  return drawn;
}

// Names of 0 are passed over. The texture goes through deleteTexture, which keeps the binding
// cache right; the copy is there because that call sets its argument to 0.
void GlesRenderBackend::DeviceReleaseLayer(std::uint32_t texture, std::uint32_t framebuffer) {
  if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
  GLuint t = texture;
  deleteTexture(t);
}

// Draws the frame whole into a target of its own, reads that and the real scene back and compares
// them. Both are taken before the colour pass, so a difference comes from the drawing of the
// quads. The frame's target and viewport are bound again at the end.
common::Result<FrameDifference> GlesRenderBackend::DeviceCompareWhole(const float c[4], std::span<const float> vertices,
                                                                      std::span<const QuadRun> runs) {
  const std::int32_t w = FrameWidth(), h = FrameHeight();
  if (checkFramebuffer_ == 0 || checkW_ != w || checkH_ != h) {
    if (checkFramebuffer_ != 0) glDeleteFramebuffers(1, &checkFramebuffer_);
    checkFramebuffer_ = 0;
    deleteTexture(checkTexture_);
    // Forgotten before the attempt, so a failed one does not pass for a target of the right size.
    checkW_ = checkH_ = 0;
    const common::Status made = makeRenderTarget(w, h, "whole-frame check", &checkFramebuffer_, &checkTexture_);
    if (!made) {
      glBindFramebuffer(GL_FRAMEBUFFER, frameTarget());
      return std::unexpected(made.error());
    }
    checkW_ = w;
    checkH_ = h;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, checkFramebuffer_);
  glViewport(0, 0, w, h);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(c[0], c[1], c[2], c[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  const common::Status drawn = DeviceDraw(vertices, runs);
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  checkWhole_.resize(bytes);
  checkScene_.resize(bytes);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, checkWhole_.data());
  glBindFramebuffer(GL_FRAMEBUFFER, frameTarget());
  glViewport(0, 0, w, h);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, checkScene_.data());
  checkGLError("DeviceCompareWhole");
  // Tested only now, so that the frame's target is bound again even when the draw failed.
  if (!drawn) return std::unexpected(drawn.error());
  FrameDifference diff;
  // Starts as an inverted box that any pixel corrects. x1 and y1 lie one past the last pixel: a
  // single difference at 50,40 gives 50..51 and 40..41, a box of 1 × 1.
  int x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (int row = 0; row < h; ++row) {
    const int y = h - 1 - row;  // the bottom row comes first
    for (int x = 0; x < w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(row) * w + x) * 4;
      // Three bytes: red, green and blue. A difference in alpha alone does not count.
      if (std::memcmp(&checkWhole_[i], &checkScene_[i], 3) == 0) continue;
      ++diff.pixels;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
  }
  if (diff.pixels > 0) diff.box = SDL_Rect{x0, y0, x1 - x0, y1 - y0};
  return diff;
}

// The bytes must be r.w × r.h × 4 without gaps between rows, which the alignment of 1 tells GL.
// The rectangle has to lie inside the atlas.
common::Status GlesRenderBackend::DeviceUploadAtlas(const SDL_Rect& r, std::span<const std::uint8_t> rgba) {
  if (atlasTexture_ == 0) return common::Fail(kRenderError, "mega atlas is not initialized");
  bindTexture2D(atlasTexture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, r.x, r.y, r.w, r.h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  checkGLError("uploadAtlasSlot");
  return common::Ok();
}

// Null switches the scissor off. GL counts rows from the bottom: in a frame 64 high, a rectangle
// at y = 10 with height 8 gets 64 - 10 - 8 = 46. The sum uses the frame's height, so it fits
// targets of the frame's size.
void GlesRenderBackend::DeviceSetScissor(const SDL_Rect* rect) {
  if (rect == nullptr) {
    glDisable(GL_SCISSOR_TEST);
    return;
  }
  glEnable(GL_SCISSOR_TEST);
  glScissor(rect->x, FrameHeight() - rect->y - rect->h, rect->w, rect->h);
}

// Brings the scene to the window by the cheapest way that still gives every pixel its colour. When
// the quads were drawn into the window itself there is nothing left to do.
common::Status GlesRenderBackend::DevicePostProcess(const std::vector<SDL_Rect>* damage) {
  if (drawsToWindow()) return common::Ok();
  // An identity table: the scene kept off screen goes to the window as it is.
  if (colorPassIsIdentity()) return copyTextureToWindow(postColorTexture_);
  if (damage == nullptr) return renderColorAdjustPostProcess(0, nullptr);
  // A window that keeps its pixels takes the colour pass of the damage alone.
  if (windowKeepsFrame_) return damage->empty() ? common::Ok() : renderColorAdjustPostProcess(0, damage);
  bool created = false;
  RETURN_IF_ERROR(ensureOutputTarget(FrameWidth(), FrameHeight(), &created));
  // A new output image holds undefined pixels, so it gets the whole pass however small the damage
  // is.
  if (created) {
    RETURN_IF_ERROR(renderColorAdjustPostProcess(outputFramebuffer_, nullptr));
  } else if (!damage->empty()) {
    RETURN_IF_ERROR(renderColorAdjustPostProcess(outputFramebuffer_, damage));
  }
  // Runs even with no damage: this window's back buffer does not keep its pixels, so each swap
  // needs all of them written again.
  return copyOutputToWindow();
}

// Swaps with the damaged rectangles where possible and in every other case, a failed call
// included, through SDL.
void GlesRenderBackend::DeviceSwap() {
  if (window_ == nullptr) return;
  // An empty list is kept out because EGL takes zero rectangles to mean the whole surface.
  if (swapWithDamage_ != nullptr && DamageTracking() && !LastDamage().empty()) {
    const EGLDisplay dpy = eglGetCurrentDisplay();
    const EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
    if (dpy != EGL_NO_DISPLAY && surface != EGL_NO_SURFACE) {
      swapRects_.clear();
      for (const SDL_Rect& r : LastDamage()) {
        // EGL counts rows from the bottom as GL does, hence the same turn as in DeviceSetScissor.
        swapRects_.insert(swapRects_.end(), {r.x, FrameHeight() - r.y - r.h, r.w, r.h});
      }
      // The count is of rectangles, not of the four numbers each of them has.
      if (swapWithDamage_(dpy, surface, swapRects_.data(), static_cast<EGLint>(LastDamage().size())) == EGL_TRUE) {
        return;
      }
    }
  }
  SDL_GL_SwapWindow(window_);
}

// On a high-density screen the drawable has more pixels than the window's own size says, so it is
// asked first; the window size stands in only while the drawable has none.
common::Result<OutputSize> GlesRenderBackend::GetOutputSize() const {
  if (window_ == nullptr) return common::Fail(kRenderError, "gles backend window is nil");
  int w = 0;
  int h = 0;
  SDL_GL_GetDrawableSize(window_, &w, &h);
  if (w > 0 && h > 0) return OutputSize{w, h};
  SDL_GetWindowSize(window_, &w, &h);
  return OutputSize{w, h};
}

common::Status GlesRenderBackend::RenderSetVSync(bool on) {
  if (SDL_GL_SetSwapInterval(on ? 1 : 0) != 0) return common::Fail(kRenderError, SDL_GetError());
  return common::Ok();
}

// Gives RGB bytes, three for each pixel, top row first. GL delivers RGBA from the bottom row up,
// so the rows are turned over and alpha is dropped.
common::Result<std::vector<std::uint8_t>> GlesRenderBackend::ReadPixels(const SDL_Rect& r) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(r.w) * r.h * 4);
  // Clears errors left by earlier calls; otherwise the check after the read could blame this one
  // for them.
  while (glGetError() != GL_NO_ERROR) {
  }
  // The window holds the finished frame. A frame that changed nothing leaves the scene
  // target bound (the colour pass was not run), and reading that would miss the pass.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(r.x, FrameHeight() - r.y - r.h, r.w, r.h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    return common::Fail(common::Errorf(kRenderError, "Pixel capture failed: GL error 0x%X.", static_cast<unsigned>(e)));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(r.w) * r.h * 3);
  for (int i = 0; i < r.h; ++i) {
    // With r.h = 3, output row 0 comes from GL row 2 and output row 2 from GL row 0.
    const std::uint8_t* src = &rgba[static_cast<std::size_t>(r.h - 1 - i) * r.w * 4];
    std::uint8_t* dst = &out[static_cast<std::size_t>(i) * r.w * 3];
    for (int x = 0; x < r.w; ++x) {
      dst[x * 3] = src[x * 4];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  return out;
}

// Releases each object that exists and sets its name to 0, so it can run after an Init that
// stopped half way, and a second time without effect.
void GlesRenderBackend::DeviceDestroy() {
  deleteTexture(atlasTexture_);
  deleteTexture(checkTexture_);
  if (checkFramebuffer_ != 0) {
    glDeleteFramebuffers(1, &checkFramebuffer_);
    checkFramebuffer_ = 0;
  }
  checkW_ = checkH_ = 0;
  deleteTexture(outputTexture_);
  if (outputFramebuffer_ != 0) {
    glDeleteFramebuffers(1, &outputFramebuffer_);
    outputFramebuffer_ = 0;
  }
  outputW_ = 0;
  outputH_ = 0;
  if (copyProgram_ != 0) {
    glDeleteProgram(copyProgram_);
    copyProgram_ = 0;
  }
  deleteTexture(postColorTexture_);
  deleteTexture(postColorCube0_);
  deleteTexture(postColorCube1_);
  if (postFramebuffer_ != 0) {
    glDeleteFramebuffers(1, &postFramebuffer_);
    postFramebuffer_ = 0;
  }
  if (quadVBO_ != 0) {
    glDeleteBuffers(1, &quadVBO_);
    quadVBO_ = 0;
  }
  if (postVBO_ != 0) {
    glDeleteBuffers(1, &postVBO_);
    postVBO_ = 0;
  }
  if (texturedProgram_ != 0) {
    glDeleteProgram(texturedProgram_);
    texturedProgram_ = 0;
  }
  if (layerProgram_ != 0) {
    glDeleteProgram(layerProgram_);
    layerProgram_ = 0;
  }
  if (postProgram_ != 0) {
    glDeleteProgram(postProgram_);
    postProgram_ = 0;
  }
  // The cached names no longer exist and GL may give the same numbers to new objects, which the
  // helpers would then take for bound.
  resetStateCache();
  postTargetW_ = 0;
  postTargetH_ = 0;
}

}  // namespace

// A GL context must be current on the window's surface, because Init calls GL at once. The backend
// is handed out only when it is complete.
common::Result<std::shared_ptr<QuadBackend>> NewGLESRenderBackend(SDL_Window* window, GlesOptions options) {
  if (window == nullptr) return common::Fail(kRenderError, "window is nil");
  auto backend = std::make_shared<GlesRenderBackend>(window, options);
  if (auto st = backend->Init(); !st) {
    // Frees what Init made before it failed; dropping the pointer alone would not run
    // DeviceDestroy from this class.
    backend->Destroy();
    return std::unexpected(st.error());
  }
  return std::shared_ptr<QuadBackend>(backend);
}

// A backend of another kind gives a default state and no error, so callers need not know which
// kind they hold.
GlesState InspectGLES(const Backend& backend) {
  if (const auto* g = dynamic_cast<const GlesRenderBackend*>(&backend)) return g->State();
  return GlesState{};
}

}  // namespace varnod::gui::glimra
