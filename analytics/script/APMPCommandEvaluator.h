// The dispatch of statements: the evaluator families, each a table from opcode to handler,
// the process-wide registrar that sends a statement to the family owning its opcode (or to
// the function evaluator, which calls a function bound under the statement's name), and
// APMPEvaluator, the entry every evaluation goes through.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "analytics/script/APMPRuntimeValue.h"

// Opcodes are "0" to "66"; no family owns a larger number.
inline constexpr int kAPMPOpcodeCount = 67;

class APMPCommandEvaluator {
 public:
  virtual ~APMPCommandEvaluator() = default;
  // `arguments` are the statement's unevaluated arguments. The base yields undefined.
  virtual APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                                    const APMPScopePtr& scope, APMPError* error) const;
  virtual std::vector<std::u16string> allSupportedCommands() const;
};

// An evaluator family: handlers by opcode. By default the handler of the opcode runs on the
// unevaluated arguments (undefined when there is none), for the families whose handlers
// evaluate what they need themselves; a family that evaluates or counts the arguments before
// its handler runs overrides evaluateCommand.
class APMPOpcodeTableEvaluator : public APMPCommandEvaluator {
 public:
  using Handler = APMPValue (*)(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error);

  APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                            const APMPScopePtr& scope, APMPError* error) const override;
  std::vector<std::u16string> allSupportedCommands() const override;
  // The handler of an opcode written as a decimal string, or null.
  Handler handlerFor(const std::u16string& command) const;

 protected:
  void addHandler(int opcode, Handler handler) { handlers_[opcode] = handler; }

 private:
  std::array<Handler, kAPMPOpcodeCount> handlers_{};
};

// The opcode written as the registrar reads it: plain decimal digits without a leading zero,
// below kAPMPOpcodeCount; -1 for anything else.
int APMPOpcodeFromName(std::u16string_view name);

// Lazy: "1" and, "30" or, "28" not.
class APMPLogicalCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPLogicalCommandEvaluator();
};

// Eager after checking the count: "12", "29" loose, "20", "21" strict (in)equality; "18",
// "19", "23", "24" ordering.
class APMPComparisonCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPComparisonCommandEvaluator();
  APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                            const APMPScopePtr& scope, APMPError* error) const override;
};

// Method call, blocks, branches, statement arrays, break, continue, return, switch and
// function definitions; each handler evaluates what it needs.
class APMPControlCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPControlCommandEvaluator();
};

// Eager, counting afterwards: assignment, declarations, lookup, property read and write,
// array and map literals, type names, undefined and null.
class APMPVariableCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPVariableCommandEvaluator();
  APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                            const APMPScopePtr& scope, APMPError* error) const override;
};

// Eager, counting afterwards: arithmetic.
class APMPMathCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPMathCommandEvaluator();
  APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                            const APMPScopePtr& scope, APMPError* error) const override;
};

// Eager, counting afterwards: 32-bit operations.
class APMPBitwiseCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPBitwiseCommandEvaluator();
  APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                            const APMPScopePtr& scope, APMPError* error) const override;
};

// Lazy: the loops.
class APMPLoopCommandEvaluator final : public APMPOpcodeTableEvaluator {
 public:
  APMPLoopCommandEvaluator();
};

// The fallback: the statement's name looked up in the scope chain; a function bound there is
// called with the statement's arguments, anything else yields undefined without error.
class APMPFunctionEvaluator final : public APMPCommandEvaluator {
 public:
  APMPValue evaluateCommand(const std::u16string& command, const APMPValues& arguments,
                            const APMPScopePtr& scope, APMPError* error) const override;
};

class APMPCommandRegistrar {
 public:
  static const APMPCommandRegistrar& sharedInstance();

  // Counts the evaluation, then sends a statement to its evaluator; any other value is
  // returned as it is.
  APMPValue evaluateStatement(const APMPValue& value, const APMPScopePtr& scope,
                              APMPError* error) const;
  // The evaluator for a statement name (the fallback when no family owns it).
  const APMPCommandEvaluator& evaluatorFor(const std::u16string& name) const;

 private:
  APMPCommandRegistrar();
  void registerEvaluator(const APMPOpcodeTableEvaluator& evaluator);

  APMPLogicalCommandEvaluator logical_;
  APMPComparisonCommandEvaluator comparison_;
  APMPControlCommandEvaluator control_;
  APMPVariableCommandEvaluator variable_;
  APMPMathCommandEvaluator math_;
  APMPBitwiseCommandEvaluator bitwise_;
  APMPLoopCommandEvaluator loop_;
  APMPFunctionEvaluator fallback_;
  std::array<const APMPCommandEvaluator*, kAPMPOpcodeCount> byOpcode_{};
};

class APMPEvaluator {
 public:
  static APMPValue evaluateStatement(const APMPValue& value, const APMPScopePtr& scope,
                                     APMPError* error);
  // Runs a statement list: undefined when empty; stops at the first error (undefined) or
  // control value (returned as it is); otherwise the last result.
  static APMPValue executeStatements(const APMPValues& statements, const APMPScopePtr& scope,
                                     APMPError* error);
};
