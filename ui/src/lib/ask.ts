import { errorText } from '../api/errors';
import { confirm } from '../bridge';

/**
 * Asks the native confirmation and waits for the answer. A dialog that cannot be shown counts as
 * Cancel, so nothing irreversible happens unasked; `tag` names the caller in the console warning.
 */
export async function ask(question: string, tag: string): Promise<boolean> {
  try {
    return await confirm(question);
  } catch (failure) {
    console.warn(`[${tag}] confirmation not shown:`, errorText(failure));
    return false;
  }
}
