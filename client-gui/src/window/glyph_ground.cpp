/*
 * Builds a second GL program that takes the same vertex inputs as the backend's, and swaps it in
 * between begin and end. create loads the entry points, compiles and links, and returns null if
 * any step fails, so an object handed out starts with a linked program. begin copies the
 * projection from the current program, matches its attribute places and sets the uniforms; end
 * puts back the program begin remembered, so the two belong in pairs. The GL calls, the
 * destructor's included, need the context create ran in to be current.
 */
#include "glyph_ground.hpp"

#include "gl_entry_points.hpp"

namespace quorvan::client_gui {

namespace {
constexpr unsigned kGlVertexShader = 0x8B31;
constexpr unsigned kGlFragmentShader = 0x8B30;
constexpr unsigned kGlCompileStatus = 0x8B81;
constexpr unsigned kGlLinkStatus = 0x8B82;

// As the backend's own for its GLSL 1.30: the same inputs under the same names.
constexpr const char* kVertexSource = R"(#version 130
uniform mat4 ProjMtx;
in vec2 Position;
in vec2 UV;
in vec4 Color;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main() {
  Frag_UV = UV;
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
}
)";
// The backend blends colour by source alpha and alpha by one over the destination: the same
// sums, the ground standing for the destination.
constexpr const char* kFragmentSource = R"(#version 130
uniform sampler2D Texture;
uniform vec4 Ground;
in vec2 Frag_UV;
in vec4 Frag_Color;
out vec4 Out_Color;
void main() {
  vec4 c = Frag_Color * texture(Texture, Frag_UV.st);
  Out_Color = vec4(mix(Ground.rgb, c.rgb, c.a), c.a + Ground.a * (1.0 - c.a));
}
)";
// The index is the place first asked for in create and the slot in relink_for's `places`. Both
// loops count to 3, so another name here means changing both.
constexpr const char* kAttributes[] = {"Position", "UV", "Color"};

}  // namespace

struct GlyphGround::Gl {
  unsigned (*create_shader)(unsigned) = nullptr;
  void (*shader_source)(unsigned, int, const char* const*, const int*) = nullptr;
  void (*compile_shader)(unsigned) = nullptr;
  void (*get_shader)(unsigned, unsigned, int*) = nullptr;
  void (*delete_shader)(unsigned) = nullptr;
  unsigned (*create_program)() = nullptr;
  void (*attach_shader)(unsigned, unsigned) = nullptr;
  void (*bind_attrib_location)(unsigned, unsigned, const char*) = nullptr;
  int (*get_attrib_location)(unsigned, const char*) = nullptr;
  void (*link_program)(unsigned) = nullptr;
  void (*get_program)(unsigned, unsigned, int*) = nullptr;
  void (*delete_program)(unsigned) = nullptr;
  void (*use_program)(unsigned) = nullptr;
  int (*get_uniform_location)(unsigned, const char*) = nullptr;
  void (*get_uniform)(unsigned, int, float*) = nullptr;
  void (*uniform_matrix)(int, int, unsigned char, const float*) = nullptr;
  void (*uniform_int)(int, int) = nullptr;
  void (*uniform_vec4)(int, float, float, float, float) = nullptr;
  void (*get_integer)(unsigned, int*) = nullptr;
  void (*enable)(unsigned) = nullptr;
  void (*disable)(unsigned) = nullptr;

  // Looks up all the names before testing them. One missing entry point fails the whole set, which
  // is why the other methods call through these pointers without checking.
  bool load_all() {
    load_gl(create_shader, "glCreateShader");
    load_gl(shader_source, "glShaderSource");
    load_gl(compile_shader, "glCompileShader");
    load_gl(get_shader, "glGetShaderiv");
    load_gl(delete_shader, "glDeleteShader");
    load_gl(create_program, "glCreateProgram");
    load_gl(attach_shader, "glAttachShader");
    load_gl(bind_attrib_location, "glBindAttribLocation");
    load_gl(get_attrib_location, "glGetAttribLocation");
    load_gl(link_program, "glLinkProgram");
    load_gl(get_program, "glGetProgramiv");
    load_gl(delete_program, "glDeleteProgram");
    load_gl(use_program, "glUseProgram");
    load_gl(get_uniform_location, "glGetUniformLocation");
    load_gl(get_uniform, "glGetUniformfv");
    load_gl(uniform_matrix, "glUniformMatrix4fv");
    load_gl(uniform_int, "glUniform1i");
    load_gl(uniform_vec4, "glUniform4f");
    load_gl(get_integer, "glGetIntegerv");
    load_gl(enable, "glEnable");
    load_gl(disable, "glDisable");
    return create_shader && shader_source && compile_shader && get_shader && delete_shader &&
           create_program && attach_shader && bind_attrib_location && get_attrib_location &&
           link_program && get_program && delete_program && use_program && get_uniform_location &&
           get_uniform && uniform_matrix && uniform_int && uniform_vec4 && get_integer && enable &&
           disable;
  }

  // Returns 0 on failure, a name GL does not give to a shader, and deletes the failed object
  // first. The null length array means the source is read up to its terminating null.
  unsigned compile(unsigned kind, const char* source) const {
    const unsigned shader = create_shader(kind);
    shader_source(shader, 1, &source, nullptr);
    compile_shader(shader);
    int ok = 0;
    get_shader(shader, kGlCompileStatus, &ok);
    if (ok == 0) {
      delete_shader(shader);
      return 0;
    }
    return shader;
  }
  bool link(unsigned program) const {
    link_program(program);
    int ok = 0;
    get_program(program, kGlLinkStatus, &ok);
    return ok != 0;
  }
};

GlyphGround::GlyphGround(std::unique_ptr<Gl> gl) : gl_(std::move(gl)) {}

// Defined where Gl is complete, as the unique_ptr needs to destroy it. The program is deleted in
// the body, while the pointers held in gl_ still exist.
GlyphGround::~GlyphGround() {
  if (program_ != 0) gl_->delete_program(program_);
}

std::unique_ptr<GlyphGround> GlyphGround::create() {
  auto gl = std::make_unique<Gl>();
  if (!gl->load_all()) return nullptr;
  const unsigned vertex = gl->compile(kGlVertexShader, kVertexSource);
  // Compiled even if the vertex shader failed; the clean-up below deletes whichever of the two
  // exists.
  const unsigned fragment = gl->compile(kGlFragmentShader, kFragmentSource);
  unsigned program = 0;
  if (vertex != 0 && fragment != 0) {
    program = gl->create_program();
    gl->attach_shader(program, vertex);
    gl->attach_shader(program, fragment);
    // Bindings take effect only at the next link, so they come before it.
    for (unsigned i = 0; i < 3; ++i) gl->bind_attrib_location(program, i, kAttributes[i]);
    if (!gl->link(program)) {
      gl->delete_program(program);
      program = 0;
    }
  }
  // Attached, they go with the program.
  if (vertex != 0) gl->delete_shader(vertex);
  // GL keeps a deleted shader for as long as it is attached, so relink_for can link the program
  // again without compiling.
  if (fragment != 0) gl->delete_shader(fragment);
  if (program == 0) return nullptr;
  // The constructor is private, out of make_unique's reach.
  auto made = std::unique_ptr<GlyphGround>(new GlyphGround(std::move(gl)));
  made->program_ = program;
  made->projection_ = made->gl_->get_uniform_location(program, "ProjMtx");
  made->texture_ = made->gl_->get_uniform_location(program, "Texture");
  made->ground_ = made->gl_->get_uniform_location(program, "Ground");
  return made;
}

// The backend's vertex array feeds its program's attribute places, which this program takes too:
// linked again with them when they are not those it has.
bool GlyphGround::relink_for(unsigned backend_program) {
  // The usual path: while the backend keeps its program, no places are queried and nothing is
  // linked.
  if (linked_for_ == backend_program) return true;
  bool same = true;
  int places[3] = {};
  for (unsigned i = 0; i < 3; ++i) {
    places[i] = gl_->get_attrib_location(backend_program, kAttributes[i]);
    // If the backend has Position, UV and Color at 1, 2 and 0 and this program has them at 0, 1
    // and 2, the first comparison already clears `same`, and the loop goes on to collect the other
    // places.
    same = same && places[i] == gl_->get_attrib_location(program_, kAttributes[i]);
  }
  if (!same) {
    for (unsigned i = 0; i < 3; ++i) {
      // A place of -1 means the backend's program has no such active attribute; cast to unsigned
      // it would be a huge index, so it is not bound.
      if (places[i] >= 0) gl_->bind_attrib_location(program_, static_cast<unsigned>(places[i]), kAttributes[i]);
    }
    // On failure linked_for_ keeps its old value, so the next begin tries again.
    if (!gl_->link(program_)) return false;
    // Linking may move the uniforms and resets their values, so the places are read again here;
    // begin sets the values after this.
    projection_ = gl_->get_uniform_location(program_, "ProjMtx");
    texture_ = gl_->get_uniform_location(program_, "Texture");
    ground_ = gl_->get_uniform_location(program_, "Ground");
  }
  linked_for_ = backend_program;
  return true;
}

// Reads from the backend's program before switching, so that program must be current and already
// hold its projection for this draw.
void GlyphGround::begin(const std::array<float, 4>& ground) {
  int current = 0;
  gl_->get_integer(kGlCurrentProgram, &current);
  backend_ = static_cast<unsigned>(current);
  std::array<float, 16> projection{};
  const int at = gl_->get_uniform_location(backend_, "ProjMtx");
  if (at >= 0) gl_->get_uniform(backend_, at, projection.data());
  (void)relink_for(backend_);
  // The uniform calls below act on the program in use, so this comes first.
  gl_->use_program(program_);
  gl_->uniform_matrix(projection_, 1, 0, projection.data());
  gl_->uniform_int(texture_, 0);
  gl_->uniform_vec4(ground_, ground[0], ground[1], ground[2], ground[3]);
  // The shader has already mixed the ground in, so its result replaces the pixel. A white glyph at
  // alpha 0.25 over an opaque ground of 0.2 gives 0.2 * 0.75 + 0.25 = 0.4, with alpha 0.25 + 0.75
  // = 1.
  gl_->disable(kGlBlend);
}

// Turns blending on whatever it was before begin, and restores no state other than the program.
void GlyphGround::end() {
  gl_->use_program(backend_);
  gl_->enable(kGlBlend);
}

}  // namespace quorvan::client_gui
