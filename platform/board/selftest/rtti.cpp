// Breaks the rule on purpose: classes with type information and a
// dynamic_cast (built with -frtti). The board build's self-test expects its
// check to fail.
struct Shape {
  virtual int sides() const;
};
int Shape::sides() const { return 0; }

struct Square : Shape {
  int sides() const override;
};
int Square::sides() const { return 4; }

extern "C" int selftest_entry(const Shape* s) {
  return dynamic_cast<const Square*>(s) != nullptr;
}
