/*
 * Opens a real GLES 2 window, runs a fixed drawing loop on the calling thread and returns the wall
 * time, CPU time and swapped frames of the measured stretch. Both runs hold a local Session, which
 * brings up SDL, window and context in order and takes them down on whichever path the run
 * returns. For the gears, meshes are built on the CPU and uploaded once; after that a frame only
 * computes matrices, sets uniforms and draws. CPU time is the difference of two process-wide
 * readings, so work done meanwhile by other threads counts too.
 */
#include "gui/glimra/testing/gears.h"

#include <GLES2/gl2.h>
#include <SDL.h>
#include <time.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace varnod::gui::glimra::testing {
namespace {

const common::ErrorKind kGearsError{"gears"};

// Lights in eye space: uNormal carries the view's rotation too, so the light stays fixed to the
// viewer while the gears turn. A face turned away from the light keeps 0.2 of its colour and one
// facing it gets 0.2 + 0.8 = 1.0. RunGears looks the attributes and uniforms up by these names.
const char kVS[] = R"(
attribute vec3 aPos;
attribute vec3 aNormal;
uniform mat4 uMVP;
uniform mat3 uNormal;
uniform vec3 uColor;
varying vec3 vColor;
void main() {
  vec3 n = normalize(uNormal * aNormal);
  float diffuse = max(dot(n, normalize(vec3(5.0, 5.0, 10.0))), 0.0);
  vColor = uColor * (0.2 + 0.8 * diffuse);
  gl_Position = uMVP * vec4(aPos, 1.0);
}
)";

const char kFS[] = R"(
precision mediump float;
varying vec3 vColor;
void main() { gl_FragColor = vec4(vColor, 1.0); }
)";

// Row r of column c is m[c * 4 + r], the layout glUniformMatrix4fv takes untransposed. A new
// matrix is all zeros, so the builders below set only what differs.
struct Mat4 {
  float m[16]{};  // column major
};

Mat4 Identity() {
  Mat4 r;
  r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1;
  return r;
}

// Returns a * b, which applies b to a vertex first. Mul(Translate(1, 0, 0), Rotate(90, 0, 0, 1))
// takes the point (1, 0, 0) to (0, 1, 0) and then to (1, 1, 0).
Mat4 Mul(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a.m[k * 4 + row] * b.m[c * 4 + k];
      r.m[c * 4 + row] = s;
    }
  }
  return r;
}

Mat4 Translate(float x, float y, float z) {
  Mat4 r = Identity();
  r.m[12] = x;
  r.m[13] = y;
  r.m[14] = z;
  return r;
}

// Turns counter-clockwise as seen with the axis pointing at the viewer: 90 degrees about z gives
// m[1] = 1 and m[4] = -1, so x goes to y. The axis may have any length but zero, which would
// divide by zero.
Mat4 Rotate(float degrees, float x, float y, float z) {
  const float a = degrees * static_cast<float>(M_PI) / 180, c = std::cos(a), s = std::sin(a);
  const float len = std::sqrt(x * x + y * y + z * z);
  x /= len;
  y /= len;
  z /= len;
  Mat4 r = Identity();
  r.m[0] = x * x * (1 - c) + c;
  r.m[1] = y * x * (1 - c) + z * s;
  r.m[2] = x * z * (1 - c) - y * s;
  r.m[4] = x * y * (1 - c) - z * s;
  r.m[5] = y * y * (1 - c) + c;
  r.m[6] = y * z * (1 - c) + x * s;
  r.m[8] = x * z * (1 - c) + y * s;
  r.m[9] = y * z * (1 - c) - x * s;
  r.m[10] = z * z * (1 - c) + c;
  return r;
}

// Starts from zeros, not Identity, because m[15] must stay 0: with m[11] = -1 the clip w becomes
// -z, which gives the perspective divide. With n = 5 and f = 60, z = -5 lands on depth -1 and z =
// -60 on 1.
Mat4 Frustum(float l, float r, float b, float t, float n, float f) {
  Mat4 m;
  m.m[0] = 2 * n / (r - l);
  m.m[5] = 2 * n / (t - b);
  m.m[8] = (r + l) / (r - l);
  m.m[9] = (t + b) / (t - b);
  m.m[10] = -(f + n) / (f - n);
  m.m[11] = -1;
  m.m[14] = -2 * f * n / (f - n);
  return m;
}

// Triangles (position, normal) of one gear: faces, teeth and the inner and outer walls.
std::vector<float> GearMesh(float inner, float outer, float width, int teeth, float depth) {
  // Six floats a vertex. A tooth adds 8 triangles for the two faces, 6 for the outer wall and 2
  // for the inner one, so 16 triangles or 288 floats.
  std::vector<float> v;
  // Repeats one normal for the three corners, which gives flat shading; that is why no vertices
  // are shared.
  auto tri = [&v](const float* a, const float* b, const float* c, float nx, float ny, float nz) {
    for (const float* p : {a, b, c}) v.insert(v.end(), {p[0], p[1], p[2], nx, ny, nz});
  };
  // Splits along the diagonal a-c, so the corners must be given in order around the edge.
  auto quad = [&tri](const float* a, const float* b, const float* c, const float* d, float nx, float ny, float nz) {
    tri(a, b, c, nx, ny, nz);
    tri(a, c, d, nx, ny, nz);
  };
  // The tooth depth is centred on the outer radius: outer 4.0 and depth 0.7 give roots at 3.65 and
  // tips at 4.35.
  const float r0 = inner, r1 = outer - depth / 2, r2 = outer + depth / 2;
  // A quarter of the tooth pitch, 4.5 degrees for 20 teeth. The tooth rises over the first
  // quarter, is flat over the second and falls over the third; the fourth is the gap.
  const float da = 2 * static_cast<float>(M_PI) / static_cast<float>(teeth) / 4;
  for (int i = 0; i < teeth; ++i) {
    const float a = static_cast<float>(i) * 2 * static_cast<float>(M_PI) / static_cast<float>(teeth);
    auto at = [](float r, float angle, float z, float* out) {
      out[0] = r * std::cos(angle);
      out[1] = r * std::sin(angle);
      out[2] = z;
    };
    for (float side : {width / 2, -width / 2}) {
      const float nz = side > 0 ? 1.0f : -1.0f;
      float p[8][3];
      at(r0, a, side, p[0]);
      at(r1, a, side, p[1]);
      at(r0, a + 4 * da, side, p[2]);
      at(r1, a + 3 * da, side, p[3]);
      at(r1, a + 4 * da, side, p[4]);
      at(r2, a + da, side, p[5]);
      at(r2, a + 2 * da, side, p[6]);
      quad(p[0], p[1], p[4], p[2], 0, 0, nz);  // the face between teeth
      quad(p[1], p[5], p[6], p[3], 0, 0, nz);  // the tooth's face
    }
    float f[4][3], b[4][3];
    at(r1, a, width / 2, f[0]);
    at(r2, a + da, width / 2, f[1]);
    at(r2, a + 2 * da, width / 2, f[2]);
    at(r1, a + 3 * da, width / 2, f[3]);
    at(r1, a, -width / 2, b[0]);
    at(r2, a + da, -width / 2, b[1]);
    at(r2, a + 2 * da, -width / 2, b[2]);
    at(r1, a + 3 * da, -width / 2, b[3]);
    for (int k = 0; k < 3; ++k) {
      const float mid = a + (static_cast<float>(k) + 0.5f) * da;
      // The corners run counter-clockwise seen from outside, or the face culling in RunGears would
      // drop the wall. The normal points straight out from the axis at the strip's middle angle.
      quad(f[k], b[k], b[k + 1], f[k + 1], std::cos(mid), std::sin(mid), 0);
    }
    float in0[3], in1[3], in0b[3], in1b[3];
    at(r0, a, width / 2, in0);
    at(r0, a + 4 * da, width / 2, in1);
    at(r0, a, -width / 2, in0b);
    at(r0, a + 4 * da, -width / 2, in1b);
    // One flat strip spans the whole pitch. Its normal points towards the axis, as the hole is
    // seen from within.
    quad(in0, in1, in1b, in0b, -std::cos(a), -std::sin(a), 0);
  }
  return v;
}

// Returns 0 on failure, which is no valid shader name, so callers can test for it. The shader is
// deleted first and its info log is not read.
GLuint Compile(GLenum kind, const char* src) {
  const GLuint s = glCreateShader(kind);
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(s);
    return 0;
  }
  return s;
}

double ProcessCpuSecondsNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}


}  // namespace

double ProcessCpuSeconds() { return ProcessCpuSecondsNow(); }

namespace {

// A window with a GLES 2 context as the toolkit makes one; everything goes on return.
struct Session {
  // Each member is set only once its step of Open has succeeded, so the destructor undoes exactly
  // what a partly failed Open had made.
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool sdl = false;
  ~Session() {
    // The reverse of the order of creation: the context needs its window, and both need SDL
    // running.
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    if (sdl) SDL_Quit();
  }
  common::Status Open(const char* title, int w, int h) {
    SDL_SetHint("SDL_VIDEO_X11_FORCE_EGL", "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return common::Fail(kGearsError, SDL_GetError());
    sdl = true;
    // SDL picks the window's pixel format from these attributes, so they must be set before
    // SDL_CreateWindow. The depth buffer serves the depth test of the gears.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 16);
    window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (window == nullptr) return common::Fail(kGearsError, SDL_GetError());
    gl = SDL_GL_CreateContext(window);
    if (gl == nullptr) return common::Fail(kGearsError, SDL_GetError());
    // Asks the swap to wait for the display's refresh. The result is ignored, so where this is
    // refused the loop runs unpaced.
    SDL_GL_SetSwapInterval(1);
    return common::Ok();
  }
};

}  // namespace

common::Result<GearsFigures> RunIdleWindow(int w, int h, const std::function<void()>& poll,
                                           std::chrono::milliseconds measure) {
  Session s;
  RETURN_IF_ERROR(s.Open("idle yardstick", w, h));
  GearsFigures out;
  const double cpu0 = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int half = 0;; ++half) {
    // Counted from the start and not from the last tick, so delays do not add up; after a slow
    // poll the next sleeps return at once until the schedule is caught up.
    const auto due = start + std::chrono::milliseconds(500) * half;
    std::this_thread::sleep_until(due);
    // Tested after the sleep, so the run ends on a half-second tick. A measure of 2000 ms has
    // ticks at 0, 500, 1000 and 1500, giving 2 frames and 4 polls; 1900 ms gives the same.
    if (std::chrono::steady_clock::now() - start >= measure) break;
    SDL_Event e;
    // Events are drained and dropped, so a request to close the window does not end the run.
    while (SDL_PollEvent(&e)) {
    }
    if (half % 2 == 0) {
      glClearColor(0.2f, 0.2f, 0.25f, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      SDL_GL_SwapWindow(s.window);
      ++out.frames;
    }
    if (poll) poll();
  }
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu = ProcessCpuSeconds() - cpu0;
  return out;
}

common::Result<GearsFigures> RunGears(int w, int h, std::chrono::milliseconds warm_up,
                                      std::chrono::milliseconds measure) {
  Session s;
  RETURN_IF_ERROR(s.Open("gears yardstick", w, h));

  const GLuint vs = Compile(GL_VERTEX_SHADER, kVS), fs = Compile(GL_FRAGMENT_SHADER, kFS);
  // The early returns delete no GL objects by hand; they go with the context when the Session
  // ends.
  if (vs == 0 || fs == 0) return common::Fail(kGearsError, "gears shader compile failed");
  const GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  glLinkProgram(prog);
  // An attached shader is only marked for deletion and lives on until the program goes.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  if (!linked) return common::Fail(kGearsError, "gears shader link failed");
  glUseProgram(prog);
  const GLint pos = glGetAttribLocation(prog, "aPos"), normal = glGetAttribLocation(prog, "aNormal");
  const GLint mvp = glGetUniformLocation(prog, "uMVP"), nmat = glGetUniformLocation(prog, "uNormal");
  const GLint color = glGetUniformLocation(prog, "uColor");

  struct Gear {
    GLuint vbo = 0;
    GLsizei count = 0;
    float x, y, phase, speed;
    float rgb[3];
  };
  // The 20-tooth gear turns at 1 and the 10-tooth ones at -2, so teeth pass the contact points at
  // equal rates in opposite senses. The phases, in degrees, set teeth against gaps; changing a
  // tooth count means changing speed and phase with it.
  Gear gears[3] = {{0, 0, -3.0f, -2.0f, 0, 1, {0.8f, 0.1f, 0.0f}},
                   {0, 0, 3.1f, -2.0f, -9, -2, {0.0f, 0.8f, 0.2f}},
                   {0, 0, -3.1f, 4.2f, -25, -2, {0.2f, 0.2f, 1.0f}}};
  const std::vector<float> meshes[3] = {GearMesh(1.0f, 4.0f, 1.0f, 20, 0.7f), GearMesh(0.5f, 2.0f, 2.0f, 10, 0.7f),
                                        GearMesh(1.3f, 2.0f, 0.5f, 10, 0.7f)};
  for (int i = 0; i < 3; ++i) {
    glGenBuffers(1, &gears[i].vbo);
    glBindBuffer(GL_ARRAY_BUFFER, gears[i].vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(meshes[i].size() * sizeof(float)), meshes[i].data(),
                 GL_STATIC_DRAW);
    gears[i].count = static_cast<GLsizei>(meshes[i].size() / 6);
  }
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_CULL_FACE);
  glViewport(0, 0, w, h);
  const float aspect = static_cast<float>(h) / static_cast<float>(w);
  // The horizontal extent is fixed and the vertical follows the window: 800x480 gives an aspect of
  // 0.6. Both sides must be above zero.
  const Mat4 projection = Frustum(-1, 1, -aspect, aspect, 5, 60);

  GearsFigures out;
  float angle = 0;
  double cpu0 = 0;
  std::uint64_t frames0 = 0, frames = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point began{};
  bool measuring = false;
  for (;;) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    const auto now = std::chrono::steady_clock::now();
    // Time, CPU and frame count are noted at one point of the loop, between frames, so warm-up
    // frames stay out and the figures cover the same whole frames.
    if (!measuring && now - start >= warm_up) {
      measuring = true;
      began = now;
      cpu0 = ProcessCpuSeconds();
      frames0 = frames;
    }
    if (measuring && now - began >= measure) {
      out.wall = std::chrono::duration<double>(now - began).count();
      out.cpu = ProcessCpuSeconds() - cpu0;
      out.frames = frames - frames0;
      break;
    }
    // Advances per frame and not by elapsed time, so the sequence of pictures is the same at any
    // frame rate.
    angle += 2;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Tilts the scene about its own centre and then pushes it 40 units away, between the near
    // plane at 5 and the far one at 60.
    const Mat4 view = Mul(Translate(0, 0, -40), Mul(Rotate(20, 1, 0, 0), Rotate(30, 0, 1, 0)));
    for (const Gear& g : gears) {
      const Mat4 model = Mul(view, Mul(Translate(g.x, g.y, 0), Rotate(g.speed * angle + g.phase, 0, 0, 1)));
      const Mat4 full = Mul(projection, model);
      // The upper 3x3 of the model-view matrix is enough for normals because it holds only
      // rotation; a non-uniform scale would need the inverse transpose.
      const float n3[9] = {model.m[0], model.m[1], model.m[2], model.m[4], model.m[5], model.m[6],
                           model.m[8], model.m[9], model.m[10]};
      glUniformMatrix4fv(mvp, 1, GL_FALSE, full.m);
      glUniformMatrix3fv(nmat, 1, GL_FALSE, n3);
      glUniform3fv(color, 1, g.rgb);
      glBindBuffer(GL_ARRAY_BUFFER, g.vbo);
      glEnableVertexAttribArray(static_cast<GLuint>(pos));
      glEnableVertexAttribArray(static_cast<GLuint>(normal));
      // The pointers refer to the buffer bound at this moment, so they are set again after each
      // bind. A vertex is 24 bytes, with the normal at byte 12.
      glVertexAttribPointer(static_cast<GLuint>(pos), 3, GL_FLOAT, GL_FALSE, 24, nullptr);
      glVertexAttribPointer(static_cast<GLuint>(normal), 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(12));
      glDrawArrays(GL_TRIANGLES, 0, g.count);
    }
    SDL_GL_SwapWindow(s.window);
    ++frames;
  }
  // Must happen while the context is still current, so before the Session's destructor runs.
  for (Gear& g : gears) glDeleteBuffers(1, &g.vbo);
  glDeleteProgram(prog);
  return out;
}

}  // namespace varnod::gui::glimra::testing
