/*
 * Routes each statement to an evaluator. The process-wide registrar maps every opcode that an
 * opcode-table family reports to that family, and sends anything unowned to the function
 * evaluator, which looks the statement's name up in the scope. Before dispatch, the registrar
 * counts the evaluation, enters a nesting guard and activates the scope's budget.
 * executeStatements chains these calls and stops on an error or a control value. Opcodes travel as
 * decimal strings read by APMPOpcodeFromName, so a family's table and the registrar's lookup agree
 * on one spelling.
 */
#include "analytics/script/APMPCommandEvaluator.h"

#include <optional>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPScope.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/APMPValueFunctions.h"

APMPValue APMPCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                const APMPScopePtr&, APMPError*) const {
  // Yields undefined and leaves the error untouched.
  return APMPUndefined();
}

std::vector<std::u16string> APMPCommandEvaluator::allSupportedCommands() const { return {}; }

int APMPOpcodeFromName(std::u16string_view name) {
  // Only one or two digits can pass, so the value is at most 99 and cannot overflow: "" and "100"
  // give -1.
  if (name.empty() || name.size() > 2) return -1;
  // A leading zero is rejected, so "07" gives -1 and the only spelling of seven is "7".
  if (name.size() == 2 && name[0] == u'0') return -1;
  int opcode = 0;
  for (char16_t unit : name) {
    if (unit < u'0' || unit > u'9') return -1;
    opcode = opcode * 10 + (unit - u'0');
  }
  // Digits alone are not enough: "67" or "99" parse but give -1 because no table has that slot.
  return opcode < kAPMPOpcodeCount ? opcode : -1;
}

std::vector<std::u16string> APMPOpcodeTableEvaluator::allSupportedCommands() const {
  std::vector<std::u16string> commands;
  for (int opcode = 0; opcode < kAPMPOpcodeCount; ++opcode) {
    // Each filled slot is reported as its plain decimal text, which APMPOpcodeFromName reads back
    // to the same number.
    if (handlers_[opcode] != nullptr) commands.push_back(APMPAsciiUTF16(std::to_string(opcode)));
  }
  return commands;
}

APMPOpcodeTableEvaluator::Handler
APMPOpcodeTableEvaluator::handlerFor(const std::u16string& command) const {
  const int opcode = APMPOpcodeFromName(command);
  // The parser returns only -1 or a value below kAPMPOpcodeCount, so the array index is always in
  // range.
  return opcode >= 0 ? handlers_[opcode] : nullptr;
}

APMPValue APMPOpcodeTableEvaluator::evaluateCommand(const std::u16string& command,
                                                    const APMPValues& arguments,
                                                    const APMPScopePtr& scope,
                                                    APMPError* error) const {
  const Handler handler = handlerFor(command);
  // A command this family does not own yields undefined without an error.
  return handler != nullptr ? handler(arguments, scope, error) : APMPUndefined();
}

APMPValue APMPFunctionEvaluator::evaluateCommand(const std::u16string& command,
                                                 const APMPValues& arguments,
                                                 const APMPScopePtr& scope,
                                                 APMPError* error) const {
  // Held here: the call may rebind the name.
  const APMPValue function = scope->valueForName(command);
  // A name bound to a non-function yields undefined, and the error is left unset.
  if (function->kind() != APMPValueKind::Function) return APMPUndefined();
  // The statement's arguments are passed on as they are, still unevaluated.
  return static_cast<APMPFunctionValue&>(*function).invokeWithArguments(arguments, scope, error);
}

const APMPCommandRegistrar& APMPCommandRegistrar::sharedInstance() {
  // Never destroyed: scripts may still run on a worker queue while the process exits.
  static const APMPCommandRegistrar* const instance = new APMPCommandRegistrar;
  return *instance;
}

APMPCommandRegistrar::APMPCommandRegistrar() {
  // The constructor body runs after every member family has been constructed, so each table is
  // already filled when it is read. If two families claimed the same opcode, the one registered
  // later would win.
  registerEvaluator(bitwise_);
  registerEvaluator(comparison_);
  registerEvaluator(control_);
  registerEvaluator(logical_);
  registerEvaluator(loop_);
  registerEvaluator(math_);
  registerEvaluator(variable_);
}

void APMPCommandRegistrar::registerEvaluator(const APMPOpcodeTableEvaluator& evaluator) {
  for (const auto& command : evaluator.allSupportedCommands()) {
    const int opcode = APMPOpcodeFromName(command);
    // A reported name that does not parse as an opcode is skipped.
    if (opcode >= 0) byOpcode_[opcode] = &evaluator;
  }
}

const APMPCommandEvaluator& APMPCommandRegistrar::evaluatorFor(const std::u16string& name) const {
  const int opcode = APMPOpcodeFromName(name);
  // Anything else, such as "foo" (-1) or an opcode that no family owns, goes to the fallback.
  if (opcode >= 0 && byOpcode_[opcode] != nullptr) return *byOpcode_[opcode];
  return fallback_;
}

APMPValue APMPCommandRegistrar::evaluateStatement(const APMPValue& value, const APMPScopePtr& scope,
                                                  APMPError* error) const {
  // Counting comes before the kind check, so plain values are counted too; a failed count yields
  // undefined.
  if (!APMPCountStatement(*scope, error)) return APMPUndefined();
  if (value->kind() != APMPValueKind::Statement) return value;
  APMPNestingGuard guard;
  // The guard lives until the function returns, so every nested evaluation the handler triggers
  // runs inside it.
  if (!guard.enter(error)) return APMPUndefined();
  // Array growth and string building charge the budget of the runtime they run in.
  APMPBudget* budget = scope->budget();
  std::optional<APMPBudget::Activation> activation;
  // Activation happens only when the scope's budget is not already current. The optional ends it
  // when this function returns.
  if (budget != APMPBudget::current()) activation.emplace(budget);
  const auto& statement = static_cast<const APMPStatementValue&>(*value);
  const int opcode = statement.opcode();
  // A negative opcode, or one that no family owns, goes to the fallback, which works from the
  // name.
  const APMPCommandEvaluator* evaluator =
      opcode >= 0 && byOpcode_[opcode] != nullptr ? byOpcode_[opcode] : &fallback_;
  // The family finds its handler again from the name, through handlerFor, not from the stored
  // opcode, so the two must agree.
  return evaluator->evaluateCommand(statement.functionName(), statement.arguments(), scope, error);
}

APMPValue APMPEvaluator::evaluateStatement(const APMPValue& value, const APMPScopePtr& scope,
                                           APMPError* error) {
  return APMPCommandRegistrar::sharedInstance().evaluateStatement(value, scope, error);
}

APMPValue APMPEvaluator::executeStatements(const APMPValues& statements, const APMPScopePtr& scope,
                                           APMPError* error) {
  // An empty list never enters the loop and yields this undefined.
  APMPValue result = APMPUndefined();
  for (const auto& statement : statements) {
    result = evaluateStatement(statement, scope, error);
    // The partial result of a failed statement is dropped.
    if (*error) return APMPUndefined();
    // A break, continue or return value skips the remaining statements and travels to the caller
    // unchanged.
    if (APMPIsControlValue(result)) return result;
  }
  return result;
}
