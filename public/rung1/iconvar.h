// The face of a console variable that the host's console and change callbacks see.
#pragma once

class IConVar;

// Called after every change of a variable's text, with the text and float value the
// variable had before.
using FnChangeCallback_t = void (*)(IConVar* var, const char* oldText, float oldFloat);

// Five operations, in this table order (shared with the host): set from int, set from
// float, set from text, name, has any flag. A variable's face forwards each to the
// variable's parent.
class IConVar {
 public:
  // Sets the value from an int (clamped to the variable's range).
  virtual void SetInt(int value) = 0;
  // Sets the value from a float (clamped).
  virtual void SetFloat(float value) = 0;
  // Sets the value from text (parsed, clamped).
  virtual void SetText(const char* text) = 0;
  // The variable's name.
  virtual const char* Name() const = 0;
  // True when any bit of mask is set in the variable's flags.
  virtual bool HasAnyFlag(int mask) const = 0;

 protected:
  ~IConVar() = default;  // never deleted through this face
};
