import { texts } from "./texts";

export interface PinChangeFields {
  oldPin: string;
  newPin: string;
  confirmNewPin: string;
}

export interface PinChangeProblem {
  field: keyof PinChangeFields;
  message: string;
}

// The checks run in this order and the first failure alone is shown, beside its own field.
const checks: ReadonlyArray<[fails: (f: PinChangeFields) => boolean, problem: PinChangeProblem]> = [
  [(f) => f.oldPin === "", { field: "oldPin", message: texts.enterOldPin }],
  [(f) => f.newPin === "", { field: "newPin", message: texts.enterNewPin }],
  [(f) => f.confirmNewPin === "", { field: "confirmNewPin", message: texts.repeatNewPin }],
  [(f) => f.newPin !== f.confirmNewPin, { field: "confirmNewPin", message: texts.pinsDiffer }],
];

export function checkPinChange(fields: PinChangeFields): PinChangeProblem | null {
  return checks.find(([fails]) => fails(fields))?.[1] ?? null;
}
